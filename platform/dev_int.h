// Internal to the device objects: only platform/dev*.cpp and tests include this.
#pragma once

#include <cstddef>
#include <cstdint>

// The name that path leads to: path itself when it is no symbolic link, else
// the last name of its chain of links, each relative link taken from the
// directory of the link that holds it. A name that does not exist (a
// dangling link's target) ends the chain. 1 with the name in out (size
// bytes); 0 with errno ENAMETOOLONG when it does not fit, or ELOOP when the
// chain is longer than the kernel follows (40 links).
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
