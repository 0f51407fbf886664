#pragma once

// A scripted Codex for the window tests: a shell program the real engine runs as the provider's
// app-server, answering each request by its method as the named release does signed out and
// offline: it names its release in the initialize answer, reads no account, and its sign-in
// hands over an address and waits for the browser until cancelled.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pellix::app::testing {

inline constexpr char kCodexLoginPage[] =
    "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_x&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&state=s&originator=pellix";

// Its path in `dir`.
inline std::string write_fake_codex(const std::filesystem::path& dir,
                                    const std::string& release = "0.153.4") {
  const auto path = dir / "codex";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
           "reply() { printf '{\"id\":%s,\"result\":%s}\\n' \"$1\" \"$2\"; }\n"
           "while IFS= read -r line; do\n"
           "  id=${line#'{\"id\":'}; id=${id%%,*}\n"
           "  case \"$id\" in *[!0-9]*|'') id= ;; esac\n"
           "  method=${line##*'\"method\":\"'}; method=${method%%'\"'*}\n"
           "  case \"$method\" in\n"
           "    initialize) reply \"$id\" '{\"userAgent\":\"pellix/"
        << release
        << " (Debian 12.0.0; x86_64) unknown (pellix; 0.1.0)\",\"platformOs\":\"linux\"}' ;;\n"
           "    account/read)\n"
           "      echo '{\"method\":\"remoteControl/status/changed\",\"params\":{\"status\":\"disabled\"}}'\n"
           "      reply \"$id\" '{\"account\":null,\"requiresOpenaiAuth\":true}' ;;\n"
           "    account/login/start) reply \"$id\" '{\"type\":\"chatgpt\",\"loginId\":\"L0\",\"authUrl\":\""
        << kCodexLoginPage
        << "\"}' ;;\n"
           "    account/login/cancel) reply \"$id\" '{\"status\":\"canceled\"}'\n"
           "      echo '{\"method\":\"account/login/completed\",\"params\":{\"loginId\":\"L0\",\"success\":false}}' ;;\n"
           "    account/logout) reply \"$id\" '{}' ;;\n"
           "  esac\n"
           "done\n";
  }
  ::chmod(path.c_str(), 0700);
  return path.string();
}

}  // namespace pellix::app::testing
