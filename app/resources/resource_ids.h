/* Identifiers shared by the program's resource script and its code. Plain
 * #defines: the resource compiler reads this file too. */
#ifndef QB_APP_RESOURCE_IDS_H
#define QB_APP_RESOURCE_IDS_H

/* Controls and commands of the Binding Options dialog. */
#define IDC_BIND 1
#define IDC_CANCEL 2
#define IDC_SOLUTION_NAME 3
#define IDC_FILE_LIST 4
#define IDC_EXTENSION 5
#define IDC_BINDING_KEY 6
#define IDC_KIOSK 8
#define IDC_ADD_FILE 9
#define IDC_REMOVE 10
#define IDC_ADD_PRIMARY 109 /* posted by the dialog to itself at start-up */

/* String table. */
#define IDS_ADD_FILE 21
#define IDS_SOLUTION_SUFFIX 22
#define IDS_PRIMARY_FILE 23
#define IDS_CAUTION 24
#define IDS_DEFAULT_EXTENSION 25
#define IDS_DEFAULT_KEY 26
#define IDS_BIND_ERROR 27
#define IDS_EXTENSION_TAKEN 28
#define IDS_PRIMARY_NAME_TOO_LONG 29

/* Other resources. */
#define IDR_FILTERLIST 20
#define IDI_BINDER 30

#endif
