// Start-up choices of the updater: the product it serves (from "-i" or the
// client family installed beside it), that product's controller service,
// and the folder that component packages are downloaded to.
#pragma once

// The product: the text behind the number of the last "-i"/"--instance-index"
// argument that has one, else the first family installed beside argv[0],
// else "unified". Never empty; may point into argv.
const char* detect_product(int argc, char** argv);
// The controller service of the product, or "qxharvest" when it has none.
const char* updater_service_for_product(const char* product);

// "<first base data directory>/updates"; false (and the folder unusable)
// when the path does not fit.
bool updater_set_updates_dir(const char* base_dir);
// The folder, or NULL when it is not set or did not fit.
const char* updater_updates_dir();

// True for a name the controller may give to a file or folder: not empty,
// not ".", no path separator, no drive or stream colon, no "..".
bool updater_plain_name(const char* name);
