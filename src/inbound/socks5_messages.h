// SOCKS5 server message codec (RFC 1928, RFC 1929): pure parsers over the
// buffered bytes, the UDP reply header and the reply codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"

namespace quor {

// 0 incomplete, -1 version not 5, else the greeting length.
int parseSocks5Greeting(std::span<const uint8_t> buf, bool* offersUserPass);
// 0 incomplete, -1 version not 1, else the message length.
int parseSocks5UserPass(std::span<const uint8_t> buf, std::string& username, std::string& password);
// 0 need more, 1 CONNECT, 2 UDP ASSOCIATE, 3 other command, 4 malformed.
int parseSocks5Request(std::span<const uint8_t> buf, Endpoint& target, size_t& length);
bool parseSocks5UdpHeader(std::span<const uint8_t> dgram, Endpoint& target, size_t& headerLength);
void writeSocks5UdpHeader(const Endpoint& source, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
uint8_t socks5ReplyCode(Error e);
// The 10-byte reply with the given code and the bound address 0.0.0.0:0.
std::vector<uint8_t> socks5Reply(uint8_t rep);

}  // namespace quor
