// Record codecs of Snell version 6: shaped (preamble with the hidden salt,
// filler, styled padding, swaps and planned record sizes) and unshaped (salt,
// sealed headers and payloads, nothing else).
#pragma once

#include <memory>
#include <string>

#include "tunnel/snell/snell_config.h"

namespace quor::snell::v6 {

struct Profile;

std::unique_ptr<RecordWriter> makeShapedWriter(std::string psk, std::shared_ptr<const Profile> profile);
std::unique_ptr<RecordReader> makeShapedReader(std::string psk, std::shared_ptr<const Profile> profile);
std::unique_ptr<RecordWriter> makeUnshapedWriter(std::string psk);
std::unique_ptr<RecordReader> makeUnshapedReader(std::string psk);

}  // namespace quor::snell::v6
