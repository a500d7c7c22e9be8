// Percent-encoding of the values put into the browser sign-in URL.
#pragma once

#include <string>
#include <string_view>

namespace auth::service::urlencoding {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" with
// upper-case hexadecimal digits.
std::string encode(std::string_view text);

}  // namespace auth::service::urlencoding
