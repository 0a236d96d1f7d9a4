// The one platform-specific step of IsExtensionTaken, one backend per
// platform. Internal to qb_validate.
#ifndef QB_APP_VALIDATE_PLATFORM_H
#define QB_APP_VALIDATE_PLATFORM_H

// True when another application has registered the extension (which holds
// only characters a file name may hold). Any failure to read answers false.
int IsExtensionRegisteredElsewhere(const char* extension, int shortNames);

#endif
