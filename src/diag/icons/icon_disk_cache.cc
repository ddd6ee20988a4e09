#include "diag/icons/icon_disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "diag/icons/registrable_domain.h"

namespace quor::icons {

namespace fs = std::filesystem;

namespace {

int64_t fileTimeTicks(fs::file_time_type t) { return int64_t(t.time_since_epoch().count()); }

int64_t touchTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? std::numeric_limits<int64_t>::min() : fileTimeTicks(t);
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes the whole text to a fresh 0600 file.
bool writePrivate(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = true;
  for (size_t off = 0; off < text.size() && ok;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += size_t(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool isHexKey(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path DiskCache::pathFor(const std::string& site, std::string_view extension) const {
  return dir_ / (toHex(sha256(asBytes(site))) + std::string(extension));
}

fs::path DiskCache::partPath(const std::string& site) {
  load();
  return pathFor(site, ".part");
}

bool DiskCache::validMeta(const fs::path& meta, std::string& site, Entry& e) const {
  std::error_code ec;
  uintmax_t bytes = fs::file_size(meta, ec);
  if (ec || bytes > kMaxMetaBytes) return false;
  std::ifstream in(meta);
  std::string expiry, size;
  if (!(in >> site >> expiry >> size >> e.mime >> e.etag)) return false;
  try {
    size_t used = 0;
    e.expiry = std::stoll(expiry, &used);
    if (used != expiry.size()) return false;
    e.size = std::stoull(size, &used);
    if (used != size.size() || size[0] == '-') return false;
  } catch (...) {
    return false;
  }
  if (registrableDomain(site) != site || pathFor(site, ".meta") != meta) return false;
  if (e.size > kMaxImageBytes) return false;
  if (e.size > 0) {
    if (!isHexKey(e.etag)) return false;
    uintmax_t binBytes = fs::file_size(pathFor(site, ".bin"), ec);
    if (ec || binBytes != e.size) return false;
  } else {
    if (e.mime != "-" || e.etag != "-") return false;
    e.mime.clear();
    e.etag.clear();
  }
  return true;
}

void DiskCache::load() {
  if (loaded_) return;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_, ec)) return;
  // Icons tell which sites were visited: keep them to ourselves.
  ::chmod(dir_.c_str(), 0700);
  loaded_ = true;
  std::vector<fs::path> metas;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!isHexKey(p.stem().string())) continue;
    std::string ext = p.extension().string();
    if (ext == ".part" || ext == ".tmp") {
      removeQuietly(p);
    } else if (ext == ".bin") {
      fs::path meta = p;
      meta.replace_extension(".meta");
      std::error_code e2;
      if (!fs::exists(meta, e2) || e2) removeQuietly(p);
    } else if (ext == ".meta") {
      metas.push_back(p);
    }
  }
  for (const auto& meta : metas) {
    std::string site;
    Entry e;
    if (validMeta(meta, site, e)) {
      e.touched = touchTime(meta);
      index_[site] = e;
      evictOverflow();
    } else {
      removeQuietly(meta);
      fs::path bin = meta;
      removeQuietly(bin.replace_extension(".bin"));
    }
  }
}

void DiskCache::remove(const std::string& site) {
  removeQuietly(pathFor(site, ".meta"));
  removeQuietly(pathFor(site, ".bin"));
  index_.erase(site);
}

void DiskCache::evictOverflow() {
  while (index_.size() > kMaxEntries) {
    auto oldest = index_.begin();
    for (auto it = index_.begin(); it != index_.end(); ++it)
      if (it->second.touched < oldest->second.touched) oldest = it;
    std::string site = oldest->first;
    remove(site);
  }
}

Icon DiskCache::lookup(const std::string& site, const std::string& knownEtag, int64_t& budget, int64_t nowMs) {
  load();
  Icon icon;
  icon.site = site;
  auto it = index_.find(site);
  if (it == index_.end()) return icon;
  Entry& e = it->second;
  if (nowMs >= e.expiry) {
    remove(site);
    return icon;
  }
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(pathFor(site, ".meta"), now, ec);
  e.touched = fileTimeTicks(now);
  if (e.size == 0) {
    icon.state = "none";
    return icon;
  }
  icon.state = "ready";
  icon.etag = e.etag;
  icon.mime = e.mime;
  if (knownEtag == e.etag) return icon;
  int64_t b = int64_t((e.size + 2) / 3 * 4);
  if (budget < b) {
    icon.more = true;
    return icon;
  }
  std::ifstream in(pathFor(site, ".bin"), std::ios::binary);
  uintmax_t bytes = fs::file_size(pathFor(site, ".bin"), ec);
  bool good = in.is_open() && !ec && bytes == e.size;
  std::string data;
  uint64_t read = 0;
  std::vector<char> chunk(3072);
  while (good && read < e.size) {
    size_t want = size_t(std::min<uint64_t>(chunk.size(), e.size - read));
    in.read(chunk.data(), std::streamsize(want));
    if (size_t(in.gcount()) != want) {
      good = false;
      break;
    }
    data += base64Encode(std::string_view(chunk.data(), want));
    read += want;
  }
  if (!good) {
    remove(site);
    Icon gone;
    gone.site = site;
    return gone;
  }
  icon.data = std::move(data);
  budget -= b;
  return icon;
}

Icon DiskCache::store(const std::string& site, const std::string& mime, int64_t nowMs, int64_t negativeLifetimeMs) {
  load();
  uint64_t size = 0;
  std::string etag;
  const fs::path part = pathFor(site, ".part");
  if (!mime.empty()) {
    std::error_code ec;
    uintmax_t bytes = fs::file_size(part, ec);
    if (!ec && bytes <= kMaxImageBytes) {
      std::ifstream in(part, std::ios::binary);
      std::string all;
      char buf[4096];
      while (in && all.size() <= kMaxImageBytes) {
        in.read(buf, sizeof buf);
        all.append(buf, size_t(in.gcount()));
      }
      if (in.eof() && !all.empty() && all.size() == bytes) {
        fs::path bin = pathFor(site, ".bin");
        fs::rename(part, bin, ec);
        if (!ec) {
          ::chmod(bin.c_str(), 0600);
          size = all.size();
          etag = toHex(sha256(asBytes(all)));
        }
      }
    }
  }
  removeQuietly(part);
  int64_t expiry = nowMs + (size > 0 ? kReadyLifetimeMs : negativeLifetimeMs);
  std::ostringstream line;
  line << site << ' ' << expiry << ' ' << size << ' ' << (size > 0 ? mime : "-") << ' ' << (size > 0 ? etag : "-")
       << '\n';
  const fs::path tmp = pathFor(site, ".tmp");
  if (writePrivate(tmp, line.str())) {
    std::error_code ec;
    fs::rename(tmp, pathFor(site, ".meta"), ec);
    if (ec) removeQuietly(tmp);
  } else {
    removeQuietly(tmp);
  }
  Entry& e = index_[site];
  e.mime = size > 0 ? mime : std::string();
  e.etag = etag;
  e.expiry = expiry;
  e.size = size;
  e.touched = fileTimeTicks(fs::file_time_type::clock::now());
  evictOverflow();
  Icon icon;
  icon.site = site;
  icon.state = size > 0 ? "ready" : "none";
  icon.etag = etag;
  return icon;
}

bool DiskCache::wipe() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  index_.clear();
  loaded_ = false;
  return !ec;
}

}  // namespace quor::icons
