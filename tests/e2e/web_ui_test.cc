// The shipped web UI in a real browser: tests/e2e/web_ui/journey.mjs drives the system's
// headless Chromium through puppeteer-core against a running service with the local model
// server, and writes a screenshot of every page to web-ui-shots/ in the build directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::Service;
using namespace std::chrono_literals;
using Models = testing::LocalModels;

const std::string kSource = TAMRI_SOURCE_DIR;
const std::string kNodeDir = kSource + "/tests/e2e/web_ui";
constexpr const char* kChromium = "/usr/bin/chromium";

TEST(WebUI, OperatorJourneyInHeadlessChromium) {
  ASSERT_TRUE(std::filesystem::exists(kNodeDir + "/node_modules"))
      << "the browser test's packages are missing: run scripts/install-deps.sh";
  ASSERT_TRUE(std::filesystem::exists(kChromium))
      << "chromium is missing: run scripts/install-deps.sh";
  ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
  Service::Options o;
  o.env["STORAGE_BACKEND"] = "sqlite";
  o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
  o.env["RERANK_ENDPOINT"] = Models::Get().url("/v1/rerank");
  o.env["LLM_ENDPOINT"] = Models::Get().url("/v1/chat/completions");
  o.env["TAMRI_WEB_UI_ROOT"] = kSource + "/web-ui";
  o.env["STATIC_DIR"] = kSource + "/web-ui/static";
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);

  const std::string shots = std::filesystem::path(testing::BinDir()).parent_path() / "web-ui-shots";
  Process::Options p;
  p.exe = "node";
  p.args = {kNodeDir + "/journey.mjs"};
  p.cwd = kNodeDir;
  p.env = {{"TAMRI_URL", svc->url()},
           {"TAMRI_KEY", Service::kApiKey},
           {"TAMRI_SHOTS", shots},
           {"CHROMIUM", kChromium}};
  auto journey = Process::Start(p);
  ASSERT_NE(journey, nullptr);
  // Inside the suite's 300 s limit per test, so a stuck journey reports its output.
  auto status = journey->Wait(280s);
  EXPECT_EQ(status.value_or(-1), 0) << journey->Stdout() << journey->Stderr();
}

}  // namespace
}  // namespace tamri
