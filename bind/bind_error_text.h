// The text of the bind error, the one message a failed bind shows (the
// program's string 27, captioned "Caution"; qbind prints it). A header of
// its own, with nothing but the text, so that the resource script can take
// it too.
#ifndef QB_BIND_BIND_ERROR_TEXT_H
#define QB_BIND_BIND_ERROR_TEXT_H

#define kBindErrorText "An error occured during binding. Please make sure that all the files to bind are not currently open in some other application and that they are not marked as read only."

#endif
