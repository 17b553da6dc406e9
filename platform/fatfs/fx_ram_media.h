// A media driver's work over a disk image held in memory, for the tests and fuzz targets that
// give the file system a card of their own: sector 0 is the boot record, and a request past the
// image's end fails.
#pragma once

#include "fx_api.h"

#include <cstdint>
#include <vector>

// Carries out the media's current driver request on the image and sets its driver status.
void fx_ram_media_request(FX_MEDIA* media, std::vector<uint8_t>& image);
