/*
 * Hands the text to the platform's quoting unchanged and adds nothing.
 */
#include "supervise/quote.h"

#include "platform/text.h"

namespace supervise::quote {

std::string debug_string(std::string_view text) { return platform::text::debug_quoted(text); }

}  // namespace supervise::quote
