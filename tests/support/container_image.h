// Container images for end-to-end tests: the sample image that scripts/sample-image
// builds from busybox-static and pushes with skopeo, and images assembled here from
// tar layers and a configuration, pushed through the registry API.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devplane_fixture.h"

namespace quelt::test {

// Whether the sample image can be built and run here (busybox-static, skopeo, bwrap).
bool containers_possible();

#define NEEDS_CONTAINERS() \
  if (!::quelt::test::containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap"

// Builds the sample image with the script and pushes it as `repo_tag` ("demo/web:v1")
// with devplane's credentials; returns the full reference, or "" with the script's
// output in `log`.
std::string push_sample_image(const Devplane& d, const std::string& repo_tag, std::string* log = nullptr);

// The sample image's one layer (tar+gzip), built once per test process.
const std::string& sample_layer();

struct ImageLayer {
  std::string bytes;
  std::string media_type = "application/vnd.oci.image.layer.v1.tar+gzip";
};

// Pushes an image of `layers` whose configuration's "config" member is `config`;
// returns the full reference "host:port/repo:tag", or "" on failure.
std::string push_image(const Devplane& d, const std::string& repo, const std::string& tag,
                       const std::vector<ImageLayer>& layers, const nlohmann::json& config);

// The sample image's layer with another command ("Cmd"; no Entrypoint).
std::string push_sample_variant(const Devplane& d, const std::string& repo, const std::string& tag,
                                const std::vector<std::string>& cmd, const std::vector<std::string>& entrypoint = {});

// The sample image (its layer and command) pushed through the registry API as
// repo:tag: quicker than skopeo, for tests that need many tags.
std::string push_sample_tag(const Devplane& d, const std::string& repo, const std::string& tag);

// demo/web:TAG of the sample image, pushed through the registry API.
std::string sample(const Devplane& d, const std::string& tag);

}  // namespace quelt::test
