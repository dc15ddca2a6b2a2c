// Component installation ("install_component"): finds out whether the
// required version is installed, downloads the component's files with
// their SHA-1 tests, runs a package's install, stop and start command lists
// and removes the downloaded package files again.
#pragma once
#include <cstdint>

#include "qel-proto/component_proto.piqi.pb.h"

// Handles the parsed install_component_input; always prepares one answer,
// returns 0.
int handle_install_component();

// Whether the required version counts as installed. info: the component's
// description (needed for a package's version commands; NULL for an
// executable). strict: only the identical version text counts.
bool is_component_present(component_proto::component_type type, const char* name,
                          const char* required, const component_proto::component_info* info,
                          bool strict);
// 2 identical texts; else the version comparison: 0 installed higher,
// 1 installed lower, 3 equal or not comparable.
int qel_proto_version_cmp(const char* installed, const char* required);

// Fetches one file of the component from its sources (a package file into
// the package folder, an executable as its ".updated" file); true when it
// is in place with its digest.
bool download_file(const component_proto::component_info& info,
                   const component_proto::component_file& file);
// Deletes a package's downloaded files (the folder stays).
void remove_package_files(const component_proto::component_info& info);
// Deletes a file, or marks it for deletion at the next restart when it
// cannot be deleted now (in use).
void remove_file(const char* path);

// "<updates>/<component>" and "<updates>/<component>/<file>"; false when the
// updates folder is unusable or the path does not fit.
bool updater_package_dir(const char* component, char* out, size_t size);
bool updater_package_file(const char* component, const char* file, char* out, size_t size);
