#pragma once
// The version and commit this binary was built from. The values are written
// into the build tree at build time (from the project's version and git),
// and linked into the service's executable only, which hands them to the
// code that shows them: --version, the start-up line, the metrics page.

#include <string_view>

namespace tarvelin {

struct BuildInfo {
  std::string_view version;  // the project's version, e.g. "1.0.0"
  std::string_view commit;   // the abbreviated commit, or "unknown" outside git
};

BuildInfo ThisBuild();

}  // namespace tarvelin
