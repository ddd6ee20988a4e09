// The built-in panel: files of the external-ui folder served read-only
// under /ui/, never anything outside that folder.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "control/api_server.h"
#include "core/log.h"

namespace quor::control {

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxPanelFile = 16777216;

std::string panelContentType(const std::string& file) {
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = file.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

bool badSegment(const std::string& s) {
  if (s == "." || s == "..") return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '/' || c == ':' || c == '\\') return true;
  }
  return false;
}

}  // namespace

Response ApiServer::serveUi(const Request& req, const std::vector<std::string>& seg) {
  if (req.method != "GET") return HttpServer::textResponse(405, "method not allowed");
  if (seg.size() == 1 && (req.path.empty() || req.path.back() != '/')) {
    Response r;
    r.status = 301;
    r.contentType.clear();
    r.headers.emplace_back("Location", "/ui/");
    return r;
  }
  fs::path target(externalUi_);
  for (size_t i = 1; i < seg.size(); ++i) {
    if (badSegment(seg[i])) return HttpServer::textResponse(400, "bad path");
    target /= seg[i];
  }
  std::error_code ec;
  if (seg.size() == 1) {
    target /= "index.html";
  } else if (fs::is_directory(fs::symlink_status(target, ec))) {
    target /= "index.html";
  }
  fs::path root = fs::weakly_canonical(externalUi_, ec);
  if (ec) return HttpServer::textResponse(404, "not found");
  fs::path real = fs::weakly_canonical(target, ec);
  if (ec) return HttpServer::textResponse(404, "not found");
  fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return HttpServer::textResponse(403, "forbidden");
  auto st = fs::status(real, ec);
  if (ec || !fs::is_regular_file(st)) return HttpServer::textResponse(404, "not found");
  uintmax_t size = fs::file_size(real, ec);
  if (ec) return HttpServer::textResponse(404, "not found");
  if (size > kMaxPanelFile) {
    logWarn("external-ui: {} is {} bytes, exceeds limit {}, refusing to serve", real.string(), size, kMaxPanelFile);
    return HttpServer::textResponse(413, "file too large");
  }
  std::ifstream in(real, std::ios::binary);
  if (!in) return HttpServer::textResponse(404, "not found");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return HttpServer::textResponse(500, "read failed");
  Response r;
  r.contentType = panelContentType(real.filename().string());
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control",
                         seg.size() > 1 && seg[1] == "assets" ? "public, max-age=31536000, immutable" : "no-cache");
  return r;
}

}  // namespace quor::control
