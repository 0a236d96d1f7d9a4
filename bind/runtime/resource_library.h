/* The interface of the runtime resource library (image 2) as the runtime
 * executable (image 1) sees it: one export, QbResField, that answers the
 * address of one of the library's placeholder fields. The binder overwrites
 * those fields in the library's file, so the runtime reads the solution's
 * values through it. Plain C: both images include it. */
#ifndef QB_BIND_RUNTIME_RESOURCE_LIBRARY_H
#define QB_BIND_RUNTIME_RESOURCE_LIBRARY_H

#define QB_RES_FIELD_EXPORT "QbResField"

enum QbResFieldId {
  kQbResLibraryName = 0, /* char[]: the library's own file name, "QB_" ext ".DLL" */
  kQbResPrimaryName,     /* 32 bytes: the primary file, length byte + up to 31 characters */
  kQbResOptions,         /* 40 bytes: the options block */
  kQbResExtension,       /* char[]: "." and the extension */
  kQbResFilterPattern,   /* char[]: "*." ext */
  kQbResFilterName,      /* char[]: file-dialog description of the solution's files */
  kQbResNewFileName,     /* char[]: default name of a new file */
  kQbResBackupName,      /* char[]: name of a backup copy */
  kQbResExtensionNote,   /* char[]: sentence naming the extension */
  kQbResWideExtension,   /* wchar_t[]: "." and the extension */
  kQbResWideFilter,      /* wchar_t[]: "*." ext */
  kQbResFieldCount
};

/* Answers the field's address, or 0 for an unknown id. */
typedef const volatile void* (*QbResFieldFunction)(int id);

#endif
