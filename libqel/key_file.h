// Private key files the programs read from folders that installers fill.
#pragma once

// Warns when others than the service's user may read the key at path: the
// key is still used, and the warning names the file, its mode and the
// chmod that mends it. Nothing is said of a file that cannot be looked at.
void qel_key_file_warn_if_readable(const char* path);
