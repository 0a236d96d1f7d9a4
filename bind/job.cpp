// The bind job: building it from the dialog's list entries and fields, the
// renaming rule for extensions, and the scrambled key of the options block.
#include "bind/job.h"

#include <stdlib.h>
#include <string.h>

#include "bind/key_seed.h"
#include "common/byte_order.h"

namespace {

const char kPathCharacters[] = "/\\:";

uint8_t FoldCase(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// Copies a C string into a length-prefixed buffer, at most `limit` bytes.
void SetLengthPrefixed(uint8_t* out, const char* text, size_t limit) {
  size_t n = strnlen(text, limit);
  out[0] = static_cast<uint8_t>(n);
  memcpy(out + 1, text, n);
}

// Splits "name<TAB>path" into spec: the name in Mac Roman, the directory the
// path without its trailing name.
BindJobResult FillSpec(const char* entry, FileSpec* spec) {
  const char* tab = strchr(entry, '\t');
  if (tab == nullptr) return kBindJobBadEntry;
  size_t nameLength = static_cast<size_t>(tab - entry);
  const char* path = tab + 1;
  size_t pathLength = strlen(path);
  if (nameLength == 0 || nameLength > 255 || pathLength < nameLength) return kBindJobBadEntry;
  size_t directoryLength = pathLength - nameLength;
  if (memcmp(path + directoryLength, entry, nameLength) != 0) return kBindJobBadEntry;
  if (directoryLength >= sizeof spec->directory) return kBindJobBadEntry;
  spec->name[0] = static_cast<uint8_t>(nameLength);
  ToMacRoman(entry, spec->name + 1, static_cast<uint32_t>(nameLength));
  memcpy(spec->directory, path, directoryLength);
  spec->directory[directoryLength] = 0;
  return kBindJobOk;
}

}  // namespace

extern "C" int NeedsNewExtension(const uint8_t* name, const uint8_t* extension) {
  int n = name[0];
  if (n == 0 || name[n] == '.') return 0;
  int stop = 0;  // the last full stop at position n-1, n-2 or n-3
  for (int p = n - 1; p >= n - 3 && p >= 1; --p) {
    if (name[p] == '.') {
      stop = p;
      break;
    }
  }
  if (stop == 0) return 0;
  int tailLength = n - stop;
  if (tailLength != extension[0]) return 1;
  for (int k = 0; k < tailLength; ++k) {
    if (FoldCase(name[stop + 1 + k]) != FoldCase(extension[1 + k])) return 1;
  }
  return 0;
}

extern "C" int WithNewExtension(const uint8_t* name, const uint8_t* extension, uint8_t* newName) {
  int n = name[0];
  int keep = n;
  for (int p = n; p >= 1 && p >= n - 3; --p) {
    if (name[p] == '.') {
      keep = p;
      break;
    }
  }
  bool addStop = keep == 0 || name[keep] != '.';
  int length = keep + (addStop ? 1 : 0) + extension[0];
  if (length > 255) {
    newName[0] = 0;
    return 0;
  }
  uint8_t result[256];
  memcpy(result + 1, name + 1, static_cast<size_t>(keep));
  int at = keep + 1;
  if (addStop) result[at++] = '.';
  memcpy(result + at, extension + 1, extension[0]);
  result[0] = static_cast<uint8_t>(length);
  memcpy(newName, result, static_cast<size_t>(length) + 1);  // name and newName may be the same
  return 1;
}

extern "C" void ScrambleBindingKey(const uint8_t* key, uint8_t length, OptionsBlock* block) {
  if (length > sizeof block->key) length = sizeof block->key;
  memset(block->key, 0, sizeof block->key);
  uint8_t running = QB_KEY_SCRAMBLE_SEED;
  for (uint8_t i = 0; i < length; ++i) {
    running = static_cast<uint8_t>(running ^ key[i]);
    block->key[i] = running;
  }
  block->keyLength = length;
  PutBE32(block->checkValue, OptionsCheckValue(block));
}

extern "C" uint32_t OptionsCheckValue(const OptionsBlock* block) {
  uint32_t sum = block->keyLength;
  for (uint8_t i = 0; i < block->keyLength && i < sizeof block->key; ++i) sum += block->key[i];
  return sum;
}

extern "C" BindJobResult BuildBindJob(const char* const* entries, int entryCount,
                                      int selectedIndex, const char* solutionName,
                                      const char* extension, const char* key, int kiosk,
                                      BindJob* job) {
  memset(job, 0, sizeof *job);
  if (entryCount <= 0 || entryCount > INT16_MAX) return kBindJobBadEntry;
  if (selectedIndex < 0 || selectedIndex >= entryCount) return kBindJobBadSelection;
  // Both become parts of file names in the primary file's folder: a path
  // separator in them would place runtime files elsewhere.
  if (solutionName[0] == 0 || strpbrk(solutionName, kPathCharacters) != nullptr) return kBindJobBadName;
  if (strlen(extension) != 3 || strpbrk(extension, kPathCharacters) != nullptr) return kBindJobBadExtension;

  // The extension in its three forms.
  SetLengthPrefixed(job->extension, extension, 3);
  job->macExtension[0] = 3;
  ToMacRoman(job->extension + 1, job->macExtension + 1, 3);
  job->macExtension[4] = 0;
  job->wideExtension[0] = 8;
  for (int k = 0; k < 4; ++k) {
    job->wideExtension[1 + 2 * k] = k == 0 ? '.' : job->extension[k];
    job->wideExtension[2 + 2 * k] = 0;
  }

  FileSpec* files = static_cast<FileSpec*>(calloc(static_cast<size_t>(entryCount), sizeof(FileSpec)));
  if (files == nullptr) return kBindJobNoMemory;
  for (int i = 0; i < entryCount; ++i) {
    BindJobResult result = FillSpec(entries[i], &files[i]);
    uint8_t renamed[256];
    if (result == kBindJobOk && NeedsNewExtension(files[i].name, job->macExtension) &&
        !WithNewExtension(files[i].name, job->macExtension, renamed)) {
      result = kBindJobBadEntry;  // the new name would not fit a FileSpec
    }
    if (result != kBindJobOk) {
      free(files);
      memset(job, 0, sizeof *job);
      return result;
    }
  }

  // The primary file's name as listed, in ANSI, with the new extension. The
  // ANSI name is compared with the ANSI extension, as the Mac Roman names of
  // the files are with the Mac Roman one.
  const char* primary = entries[selectedIndex];
  SetLengthPrefixed(job->primaryName, primary, static_cast<size_t>(strchr(primary, '\t') - primary));
  if (NeedsNewExtension(job->primaryName, job->extension)) {
    WithNewExtension(job->primaryName, job->extension, job->primaryName);
  }
  if (job->primaryName[0] > kRuntimeNameField) {
    free(files);
    memset(job, 0, sizeof *job);
    return kBindJobPrimaryNameTooLong;
  }

  SetLengthPrefixed(job->solutionName, solutionName, kRuntimeNameField);
  job->solutionName[1 + job->solutionName[0]] = 0;

  // The options block: the key in Mac Roman, scrambled, and the kiosk flag.
  uint8_t macKey[31];
  size_t keyLength = strnlen(key, sizeof macKey);
  ToMacRoman(key, macKey, static_cast<uint32_t>(keyLength));
  job->options.length = kOptionsBlockSize - 1;
  ScrambleBindingKey(macKey, static_cast<uint8_t>(keyLength), &job->options);
  // The plain key goes as soon as it is scrambled. A plain memset of a buffer
  // that is not read again is dropped by the optimiser; stores through a
  // volatile pointer are not.
  volatile uint8_t* wipe = macKey;
  for (size_t k = 0; k < sizeof macKey; ++k) wipe[k] = 0;
  job->options.kiosk = kiosk ? 1 : 0;

  job->fileCount = static_cast<int16_t>(entryCount);
  job->files = files;
  job->primaryIndex = static_cast<int16_t>(selectedIndex);
  return kBindJobOk;
}

extern "C" void FreeBindJob(BindJob* job) {
  free(job->files);
  memset(job, 0, sizeof *job);
}
