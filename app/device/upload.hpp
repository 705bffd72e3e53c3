#pragma once

#include "app/http/router.hpp"
#include "app/settings.hpp"
#include "app/util/result.hpp"

#include <cstdint>
#include <optional>

namespace app::device {

// The largest upload UPLOAD_MAX_BYTES admits (2 GiB by default); nullopt when
// empty (no limit). Anything but a decimal byte count is an error.
util::Result<std::optional<std::uint64_t>> ParseUploadLimit(const Settings& settings);

// PUT /api/device/{serial}/files/{name}: the body becomes /sdcard/Download/NAME.
// POST /api/device/{serial}/apps: the body is an APK, installed.
// Both stream the body to the device as it arrives.
void UploadRouter(RouteTable& table, const Settings& settings);

}  // namespace app::device
