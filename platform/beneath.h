// Writes that stay inside the installation.
//
// Every name relative to the current directory (the installation, made current
// before any file is touched) is resolved beneath it for a write, a rename or a
// removal: a symbolic link that leads out of it (a folder linked to another disk,
// an absolute link, "..") is never followed, and the call fails with EXDEV. Links
// that stay inside are followed as before. Error::FromErrno then names the link
// that led out. Absolute names are the caller's own choice and are used as given.
//
// Each function behaves as the system call of its name otherwise: -1 with errno
// set on failure.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

int OpenBeneath(const char* path, int flags, mode_t mode = 0);
int RenameBeneath(const char* from, const char* to);
int UnlinkBeneath(const char* path);
int RemoveDirBeneath(const char* path);
int MakeDirBeneath(const char* path, mode_t mode);
// chmod() of the name itself: a symbolic link in its place is left as it is (it is
// replaced, not written through, when the file is).
int ChmodBeneath(const char* path, mode_t mode);

// Whether relative names are held beneath the current directory: on unless a
// program that writes only where its user points it (the publisher's tool) turns
// it off at its start.
void SetWritesConfined(bool confined);

namespace testhooks {

// False makes the writes held beneath the installation walk their names one
// component at a time, as on a kernel without openat2; true restores the default.
void UseOpenat2(bool use);

}  // namespace testhooks

}  // namespace platform
