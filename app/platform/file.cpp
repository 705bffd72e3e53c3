#include "app/platform/platform.hpp"

#include <cerrno>
#include <system_error>

// The local file, the same on every platform once it is open.
namespace app::platform {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

InputFile::InputFile(InputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (file_) std::fclose(file_);
        file_ = std::exchange(other.file_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (file_) std::fclose(file_);
}

util::Result<std::size_t> Read(InputFile& file, std::span<std::uint8_t> buffer) {
    std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.file_);
    if (count == 0 && std::ferror(file.file_)) return util::Fail("read " + file.path_ + ": " + ErrnoText(errno));
    return count;
}


}  // namespace app::platform
