// Keeper image files, for hosts that forbid running an in-memory file: the
// one the install step lays out beside the program, and the one a program
// writes under the system root. Each is taken only when its folder and the
// file are checked (plat_checked.h) and it holds exactly the image this
// program carries.
#pragma once
#include <cstddef>
#include <string>

struct plat_keeper_image {
  const unsigned char* data;
  size_t size;
};

// Writes the whole image at fd's offset; false with errno.
bool plat_keeper_image_write(int fd, const plat_keeper_image& image);

// "qx-keeper" in the folder of this program's executable. A read-only
// descriptor on it, or -1 with errno and the reason in
// plat_checked_failure(); *shown receives the path.
int plat_keeper_file_installed(const plat_keeper_image& image, std::string* shown);
// keeper/qx-keeper under the system root, written (through a new file put
// in its place) when missing or of another build. As above.
int plat_keeper_file_written(const plat_keeper_image& image, std::string* shown);
