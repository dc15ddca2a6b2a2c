// Finds the version record in an executable: the ELF section named
// ".qx_version", located through the section headers.
#include "platform/plat_version.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_file.h"

namespace {

// Succeeds only when every requested byte was read.
bool read_at(int fd, uint64_t offset, void* out, size_t size) {
  return pread(fd, out, size, (off_t)offset) == (ssize_t)size;
}

// Finds the named section in an ELF file of either class.
template <typename Ehdr, typename Shdr>
bool find_section(int fd, uint64_t file_size, const char* name, uint64_t* off, uint64_t* size) {
  Ehdr eh;
  // Needs a matching entry size, at least one section, a name-table index within the table and a
  // table offset inside the file.
  if (!read_at(fd, 0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > file_size)
    return false;
  std::vector<Shdr> sh(eh.e_shnum);
  if (!read_at(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(Shdr))) return false;
  const Shdr& strtab = sh[eh.e_shstrndx];
  // Checked by subtraction so that offset plus size cannot wrap around.
  if (strtab.sh_offset > file_size || strtab.sh_size > file_size - strtab.sh_offset) return false;
  // The extra zero byte ends the last name even without a terminator in the file, keeping strcmp
  // inside the buffer.
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!read_at(fd, strtab.sh_offset, names.data(), strtab.sh_size)) return false;
  for (const Shdr& s : sh) {
    if (s.sh_name >= strtab.sh_size || strcmp(&names[s.sh_name], name) != 0) continue;
    // The first section with the name decides: if it has no file contents or reaches past the end,
    // the search fails.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > file_size || s.sh_size > file_size - s.sh_offset)
      return false;
    *off = s.sh_offset;
    *size = s.sh_size;
    return true;
  }
  return false;
}

// Opens the file and locates the record; 0 or a Windows error.
uint32_t locate(const char* path, int* fd_out, uint64_t* off, uint64_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::string dir(path);
      size_t slash = dir.find_last_of('/');
      struct stat st;
      // ENOENT is split by the parent directory: "/opt/app/tool" stats "/opt/app", "/tool" stats
      // "/", and a bare name counts as a missing file.
      bool dir_ok = slash == std::string::npos || stat(dir.substr(0, slash ? slash : 1).c_str(), &st) == 0;
      return dir_ok ? PLAT_ERROR_FILE_NOT_FOUND : PLAT_ERROR_PATH_NOT_FOUND;
    }
    return plat_error_from_errno(errno);
  }
  struct stat st;
  unsigned char ident[EI_NIDENT];
  // Only a regular little-endian ELF file of class 32 or 64 is searched.
  bool found = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_at(fd, 0, ident, sizeof ident) &&
               memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB &&
               (ident[EI_CLASS] == ELFCLASS64
                    ? find_section<Elf64_Ehdr, Elf64_Shdr>(fd, (uint64_t)st.st_size,
                                                           PLAT_VERSION_SECTION, off, size)
                    : ident[EI_CLASS] == ELFCLASS32 &&
                          find_section<Elf32_Ehdr, Elf32_Shdr>(fd, (uint64_t)st.st_size,
                                                               PLAT_VERSION_SECTION, off, size));
  // A section smaller than the record or above 64 KiB counts as absent, so sizes fit in uint32_t.
  if (!found || *size < sizeof(plat_version_record) || *size > 0x10000) {
    close(fd);
    return PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  *fd_out = fd;
  // On success the caller owns the descriptor and closes it.
  return 0;
}

}  // namespace

uint32_t plat_version_info_size(const char* path, uint32_t* error) {
  int fd;
  uint64_t off, size;
  *error = path ? locate(path, &fd, &off, &size) : PLAT_ERROR_INVALID_PARAMETER;
  if (*error) {
    plat_set_last_error(*error);
    return 0;
  }
  close(fd);
  return (uint32_t)size;
}

bool plat_version_info_get(const char* path, uint32_t size, void* data) {
  int fd;
  uint64_t off, have;
  if (!path || locate(path, &fd, &off, &have) != 0) return false;
  // A buffer smaller than the section fails without reading; the marker is compared only after a
  // full read.
  bool ok = size >= have && read_at(fd, off, data, (size_t)have);
  close(fd);
  const auto* rec = (const plat_version_record*)data;
  return ok && memcmp(rec->marker, "QXVER1", 6) == 0;
}

bool plat_version_query_root(const void* info, uint32_t size, const void** block,
                             uint32_t* length) {
  if (!info || size < sizeof(plat_version_record)) return false;
  *block = (const char*)info + offsetof(plat_version_record, fixed);
  *length = size - (uint32_t)offsetof(plat_version_record, fixed);
  return true;
}
