/*
 * Tests the console's request handling at two levels. The free functions for origin, cookie and
 * path mapping are checked with tables of inputs, and the embedded files against the frontend
 * directory on disk. The Gateway tests then build a real one in a temporary directory with a
 * socket path where no daemon listens, so a static reply there proves that none was needed. They
 * cover when ServeQuick declines and when a file goes out compressed.
 */
#include "internal/awggatewayweb/web.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "internal/awggatewayweb/embedded.hpp"
#include "internal/awggateway/control_paths.hpp"

namespace velmor::awggatewayweb {
namespace {

using base::http::Request;

// A POST to "/" carrying just the given headers; the functions tested with it read nothing but
// headers.
Request withHeaders(std::vector<base::http::Header> headers) {
  Request r;
  r.method = "POST";
  r.target = "/";
  r.headers = std::move(headers);
  return r;
}

TEST(SameOrigin, SchemeAndHostAsWritten) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"https://router:8443", "router:8443", true},
      {"HTTPS://router:8443", "router:8443", true},
      {"http://router:8443", "router:8443", false},
      {"https://router:8444", "router:8443", false},
      {"https://router", "router:443", false},
      {"https://Router:8443", "router:8443", false},
      {"https://[::1]:8443", "[::1]:8443", true},
      {"null", "router:8443", false},
      {"", "router:8443", false},
      {"https://router:8443/path", "router:8443", true},
      {"https://user@router:8443", "router:8443", true},
  };
  for (const auto& c : cases) {
    std::vector<base::http::Header> h{{"Host", c.host}};
    // An empty origin leaves the header out, so that case tests a missing Origin and not an empty
    // one.
    if (*c.origin) h.push_back({"Origin", c.origin});
    EXPECT_EQ(sameOrigin(withHeaders(h)), c.same) << c.origin << " vs " << c.host;
  }
}

// Covers two cookies of the same name, a lower-case header name, a second Cookie header, a quoted
// value, and names that merely contain the right one at their start or end.
TEST(SessionToken, FirstCookieOfThatName) {
  EXPECT_EQ(sessionToken(withHeaders({{"Cookie", "a=1; velmor_awg_session=abc; velmor_awg_session=def"}})), "abc");
  EXPECT_EQ(sessionToken(withHeaders({{"cookie", "x=1"}, {"Cookie", "velmor_awg_session=\"q\""}})), "q");
  EXPECT_EQ(sessionToken(withHeaders({{"Cookie", "velmor_awg_session_x=1; avelmor_awg_session=2"}})), "");
  EXPECT_EQ(sessionToken(withHeaders({})), "");
}

TEST(DaemonPath, AllowListOnly) {
  EXPECT_EQ(daemonPath("/api/status"), "/v1/status");
  EXPECT_EQ(daemonPath("/api/clients/prepare-export"), "/v1/clients/prepare-export");
  // Near misses matter here: a trailing or doubled slash, another letter case, the bare prefix and
  // the daemon's own path must all map to nothing, because the comparison is exact.
  for (const char* no : {"/api/reload", "/api/password-recovery/consume", "/api/status/", "/api/", "/api",
                         "/v1/status", "/api/Status", "/api//status"}) {
    EXPECT_EQ(daemonPath(no), "") << no;
  }
  // Every path of the daemon's table, as its console flag says.
  for (const auto& p : awggateway::kControlPaths) {
    // Rebuilds the browser path from the daemon's: "/v1/status" without its first three characters
    // is "/status", and "/api" goes in front. A new table entry is therefore tested without
    // touching this file.
    EXPECT_EQ(daemonPath("/api" + std::string(p.path.substr(3))), p.console ? std::string(p.path) : "") << p.path;
  }
}

TEST(Embedded, FrontendTreeIsBuiltIn) {
  // Named by the build: a package build maps __FILE__ to a relative path.
  std::filesystem::path root = VELMOR_FRONTEND_DIR;
  // Counts regular files alone, since the recursive walk also yields directories.
  size_t onDisk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) onDisk += e.is_regular_file();
  auto files = embeddedFiles();
  ASSERT_EQ(files.size(), onDisk);
  bool index = false;
  for (const auto& f : files) {
    // Compares sizes, not contents. An embedded name with no file on disk makes file_size throw,
    // which fails the test as well.
    EXPECT_EQ(f.data.size(), std::filesystem::file_size(root / f.name)) << f.name;
    index = index || f.name == "index.html";
  }
  EXPECT_TRUE(index);
}

}  // namespace
}  // namespace velmor::awggatewayweb

namespace velmor::awggatewayweb {
namespace {

// A GET with a Host but no Origin, cookie or Accept-Encoding; tests add what they need.
Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"Host", "router:8443"}};
  return r;
}

TEST(Gateway, StaticFilesNeedNeitherTheStoreNorTheDaemonOnceTheRecoveryCheckIsQuiet) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velmor-quick-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string settings = (dir / "web.conf").string();
  // Neither the settings file nor the socket exists at this point.
  auto gateway = Gateway::New((dir / "state").string(), settings, (dir / "no-daemon.sock").string());
  ASSERT_TRUE(gateway) << gateway.error().text();
  auto& g = **gateway;

  // Nothing is known of the settings file yet: the quick path declines.
  EXPECT_FALSE(g.ServeQuick(get("/")));
  // A full request runs the recovery check; the file is missing, so
  // nothing is pending, and from then on static files are answered at once.
  EXPECT_EQ(g.ServeHTTP(get("/")).status, 200);
  auto quick = g.ServeQuick(get("/"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_NE(quick->body.find("<html"), std::string::npos);
  EXPECT_NE(std::string(base::http::headerValue(quick->headers, "Content-Security-Policy")), "");
  // A static path with no file behind it is still settled on the quick way, with 404 and not
  // nullopt.
  auto missing = g.ServeQuick(get("/nothing.js"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // "%69" is the letter i, so this decodes to a file that exists. It is refused with 400 because
  // the escape was not needed.
  auto raw = g.ServeQuick(get("/%69ndex.html"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);

  // What needs the store or the daemon never goes the quick way.
  for (const char* path : {"/login", "/logout", "/api/session", "/api/status", "/api/password"}) {
    // The quick path goes by the path alone: these GETs are declined although some of the handlers
    // would refuse the method.
    EXPECT_FALSE(g.ServeQuick(get(path))) << path;
  }

  // A recovery asked for: the quick path declines until a full request has
  // dealt with it.
  std::ofstream(settings) << "reset_password = true\n";
  // The file has changed since the last full request, so the earlier quiet state must no longer
  // hold.
  EXPECT_FALSE(g.ServeQuick(get("/")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::awggatewayweb

namespace velmor::awggatewayweb {
namespace {

// A gzip stream inflated; nullopt when it is not one.
std::optional<std::string> gunzip(std::string_view packed) {
  z_stream z{};
  // 15 is zlib's largest window and adding 16 makes it expect a gzip header and trailer, so a bare
  // zlib or deflate stream is refused.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  // Room for 1 MiB of output. A larger file would not reach the end of its stream in the single
  // call below and would come back as nullopt.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // Has to use total_out before the stream is torn down; it trims the buffer to the bytes really
  // written.
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The plain embedded bytes, or "" for an unknown name, which the caller rules out with an
// assertion before comparing.
std::string fileOf(std::string_view name) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == name) return std::string(f.data);
  }
  return "";
}

// Each case goes through ServeHTTP and is compared with the plain embedded bytes, directly or
// after inflating, so a wrong encoding header and a damaged body both show.
TEST(Gateway, StaticFilesGoCompressedToABrowserThatTakesGzip) {
  char tmpl[] = "/tmp/velmor-gzip-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto gateway = Gateway::New((dir / "state").string(), (dir / "web.conf").string(), (dir / "none.sock").string());
  ASSERT_TRUE(gateway) << gateway.error().text();
  struct Case {
    const char* path;
    const char* accepts;  // nullptr: no Accept-Encoding at all
    bool compressed;
  } cases[] = {
      {"/app.js", "gzip, deflate, br, zstd", true},
      {"/", "GZIP", true},
      {"/locales/ru.json", "br;q=1.0, *;q=0.5", true},
      {"/style.css", nullptr, false},
      {"/app.js", "br, deflate", false},
      {"/app.js", "gzip;q=0", false},
      {"/app.js", "gzip; q=0.000, identity", false},
      // "*" stands for the codings not named: not for a refused gzip.
      {"/app.js", "gzip;q=0, *", false},
      {"/app.js", "*;q=0", false},
      {"/app.js", "deflate, gzip;q=0.1", true},
      // An image gains nothing: it goes as it is.
      {"/favicon.png", "gzip", false},
  };
  for (const auto& c : cases) {
    Request r = get(c.path);
    // A null pointer leaves the header out, and such a browser must get the plain form.
    if (c.accepts) r.headers.push_back({"Accept-Encoding", c.accepts});
    auto reply = (*gateway)->ServeHTTP(r);
    ASSERT_EQ(reply.status, 200) << c.path;
    // For "/" nothing is left after the slash, and the expected file is then the index page.
    std::string name = std::string(c.path).substr(1);
    const std::string want = fileOf(name.empty() ? "index.html" : name);
    ASSERT_FALSE(want.empty()) << c.path;
    // Expected in every case, compressed or not, the image included.
    EXPECT_EQ(std::string(base::http::headerValue(reply.headers, "Vary")), "Accept-Encoding") << c.path;
    const std::string encoding(base::http::headerValue(reply.headers, "Content-Encoding"));
    if (c.compressed) {
      EXPECT_EQ(encoding, "gzip") << c.path << " " << c.accepts;
      // Asks for less than half the plain size, so a gzip wrapper around barely packed data would
      // fail. The text files named in the cases have to compress that well.
      EXPECT_LT(reply.body.size(), want.size() / 2) << c.path;
      // A nullopt from gunzip never equals the expected text, so a broken stream fails here too.
      EXPECT_EQ(gunzip(reply.body), want) << c.path;
    } else {
      EXPECT_EQ(encoding, "") << c.path;
      EXPECT_EQ(reply.body, want) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::awggatewayweb
