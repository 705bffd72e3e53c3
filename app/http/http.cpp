#include "app/http/http.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace app {

void Fields::Add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{std::string(name), std::string(value)});
}

void Fields::Set(std::string_view name, std::string_view value) {
    std::erase_if(fields_, [&](const Field& field) { return boost::beast::iequals(field.Name, name); });
    Add(name, value);
}

std::optional<std::string_view> Fields::Get(std::string_view name) const {
    for (const Field& field : fields_) {
        if (boost::beast::iequals(field.Name, name)) return field.Value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Field& field : fields_) {
        if (boost::beast::iequals(field.Name, name)) values.push_back(field.Value);
    }
    return values;
}

void ResponseWriter::WriteHeader(unsigned status) {
    if (!status_) status_ = status;
}

void ResponseWriter::Write(std::string_view body) {
    WriteHeader(200);
    body_.append(body);
}

}  // namespace app
