// Turning wire bodies into plain bytes: content codings (identity, gzip,
// x-gzip, deflate, br) with a hard output limit, chunked framing, and the
// Accept-Encoding narrowing that keeps origins to codings we can undo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::mitm {

bool isDecodableEncoding(std::string_view coding);
// False when the coding is unknown, the data corrupt or incomplete, or the
// output would pass `limit` bytes; `out` may then hold a part.
bool decodeBody(std::string_view coding, std::string_view in, uint64_t limit, std::string& out);
bool dechunk(std::string_view in, std::string& out);
std::string filterAcceptEncoding(std::string_view value);

}  // namespace quor::mitm
