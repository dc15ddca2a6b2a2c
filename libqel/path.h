// Paths and whole-file writes. Every path of the code base is joined here,
// with "/" between the parts; file names are kept exactly as given.
#pragma once
#include <cstddef>
#include <cstdint>

// Longest path the Windows layer accepts (260 with the NUL).
enum { QEL_PATH_MAX = 260 };

// A newly allocated "dir/name"; no separator is added when dir already ends
// in "/". NULL parts count as "".
char* qel_path_join(const char* dir, const char* name);
// The same into a caller's buffer: false, with out emptied, when the joined
// path does not fit (never a shortened path).
bool qel_path_join_to(char* out, size_t size, const char* dir, const char* name);

// True when the path names an existing directory ("" is the current one);
// false for paths of more than 259 characters.
bool qel_path_dir_exists_a(const char* path);
// Creates the directory and every missing parent. Returns 0 or a Windows
// error: 206 for more than 259 characters, 161 for a server without a share,
// 183 when a component exists and is not a directory.
uint32_t qel_path_mkdir_a(const char* path);
// Splits a path into its directory part (with the trailing separator and
// any "\\?\" prefix or drive) and its file part. Either output may be NULL;
// the caller frees them.
void qel_path_split(const char* path, char** dir, char** file);

// Creates the directory of path when it does not exist; 0 or a Windows error.
uint32_t qel_path_make_parent_dir(const char* path);
// Writes the whole file: the bytes go to a new temporary file beside it
// (readable by the owner only), which is flushed to disk and then renamed
// over path, so the old file stays whole until the new one is complete.
// Returns 0 or an errno value (22 for an absent or empty path).
int qel_path_write_file(const char* path, const void* data, size_t size);
// Removes the temporary files that writes of path were killed in the middle
// of ("<path>.XXXXXX"); callers hold whatever lock the writers of path take.
// Returns how many were removed.
int qel_path_remove_write_leftovers(const char* path);
