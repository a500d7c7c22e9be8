/*
 * Rethrows a captured exception so that the catch clauses can sort it by type, for its text or for
 * whether it is a cancellation.
 */
#include "platform/runtime/panic.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <string_view>

namespace platform::runtime {

std::string panic_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (const std::string &text) {
        return text;
    } catch (std::string_view text) {
        return std::string(text);
    } catch (const char *text) {
        // A thrown null pointer gives an empty message; std::string cannot be built from null.
        return text ? text : "";
    } catch (...) {
        return "non-string panic payload";
    }
}

namespace detail {

bool is_cancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error &e) {
        // Any other asio error, such as connection_refused, gives false and is handled as a panic.
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

}  // namespace platform::runtime
