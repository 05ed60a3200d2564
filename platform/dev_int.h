// Internal to the device objects: only platform/dev*.cpp and tests include this.
#pragma once

#include <cstddef>

// The name that path leads to: path itself when it is no symbolic link, else
// the last name of its chain of links, each relative link taken from the
// directory of the link that holds it. A name that does not exist (a
// dangling link's target) ends the chain. 1 with the name in out (size
// bytes); 0 when it does not fit or the chain is longer than the kernel
// follows (40 links).
int dev_final_name(const char *path, char *out, size_t size);

// Test seam: the lock call of a file target's open, flock(2) unless a test
// puts another in its place (an injected refusal). Change it only while no
// target is being opened.
extern int (*posix_target_flock)(int fd, int op);
