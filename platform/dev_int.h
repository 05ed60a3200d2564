// Internal to the device objects: only platform/dev*.cpp and tests include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"
#include "platform/plat_file.h"

// The name that path leads to: path itself when it is no symbolic link, else
// the last name of its chain of links, each relative link taken from the
// directory of the link that holds it. A name that does not exist (a
// dangling link's target) ends the chain. 1 with the name in out (size
// bytes); 0 when it does not fit or the chain is longer than the kernel
// follows (40 links).
int dev_final_name(const char *path, char *out, size_t size);

// 1 with *out the st_dev of /dev when /dev is a filesystem of its own (the
// device namespace, a devtmpfs); else 0. A regular file or a directory with
// that st_dev lies in the namespace, whatever name led to it.
int dev_namespace_id(uint64_t *out);

// The directory part of name into dir (size bytes): "." for a bare name,
// "/" for a name in the root. Returns the last component (within name; empty
// for a name that ends in "/"), or null when the directory does not fit.
const char *dev_split_name(const char *name, char *dir, size_t size);

// 1 when the name still leads to the file open as fd: the file has a link
// left (st_nlink > 0) and stat of the name gives its device and inode. A
// file that was unlinked or replaced after its open gives 0.
int dev_name_leads_to(const char *name, int fd);

// Test seam: called, when set, by dev_target_abandon with the name it is
// about to remove, while the target is still open and locked (a test that
// lets a second restore in at that moment). Set only while no target is
// being abandoned.
extern void (*dev_abandon_before_unlink)(const char *name);

// Test seam: called, when set, by the open of a target between the test of
// its path class and the open itself (a test that changes a link there).
extern void (*posix_target_before_open)(const char *path);

// Test seam: the lock call of a file target's open, flock(2) unless a test
// puts another in its place (an injected refusal). Change it only while no
// target is being opened.
extern int (*posix_target_flock)(int fd, int op);

// Test seam: the positioned write of every target write, plat_file_write_at
// unless a test puts another in its place (one that counts the writes or
// fails one). Change it only while no target is being written.
extern status_code (*posix_target_write_at)(plat_handle h, const void *src, uint64_t len,
    uint64_t off, uint64_t *put);
