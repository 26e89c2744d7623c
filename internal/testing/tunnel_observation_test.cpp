// The modelled router plays the scenario of testdata/tunnel_observation.json,
// which the simulated router's integration test plays too: both doubles are
// held to the same answers for the commands that read many tunnels at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/router_model.hpp"
#include "internal/testing/temp_dir.hpp"

namespace velmor::testing {
namespace {

namespace json = base::json;

using Lines = std::vector<std::vector<std::string>>;  // each line as its tab-separated fields

// One entry of the scenario: either a command with its expected results or a knob to turn. An
// absent "stdout" leaves `out` empty, and then the output is not compared at all, though the exit
// status still is.
struct Step {
  std::vector<std::string> run, knob;
  int status = 0;
  std::optional<Lines> out;
  std::vector<std::string> err;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("run", &Step::run), json::field("knob", &Step::knob),
                      json::field("status", &Step::status), json::field("stdout", &Step::out),
                      json::field("stderr", &Step::err)};
  }
};

// The keys of `files` and the directories in `templates` are appended to the temporary root as
// plain text, so each must begin with a slash.
struct Scenario {
  std::vector<std::string> about;
  std::map<std::string, std::string> keys, templates;
  std::map<std::string, std::vector<std::string>> files;
  std::vector<Step> steps;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("about", &Scenario::about), json::field("keys", &Scenario::keys),
                      json::field("templates", &Scenario::templates),
                      json::field("files", &Scenario::files),
                      json::field("steps", &Scenario::steps)};
  }
};

// Both the model's clock and the "{now-N}" arithmetic use this value, which is why ages can be
// compared exactly.
constexpr std::int64_t kNow = 1'750'000'000;

// A file that can't be read is reported without stopping the test, and yields a scenario without
// steps; the caller's check for empty steps then ends the run.
Scenario loadScenario() {
  Scenario s;
  auto text = base::readFile(VELMOR_TESTING_TESTDATA "/tunnel_observation.json");
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return s;
  }
  if (auto st = json::decode(*text, s); !st) ADD_FAILURE() << st.error().text();
  return s;
}

// Every line gets a newline, the last included, while an empty list gives empty text rather than a
// blank line.
std::string textOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The clock stands still in the model, so a field the file gives as
// "{now-N}" must be exactly N seconds before it.
std::string expectedText(const Step& step) {
  std::vector<std::string> lines;
  // The fields are copied because placeholders are rewritten in place and the step is const.
  for (auto fields : *step.out) {
    for (auto& f : fields) {
      if (f.starts_with("{now-") && f.ends_with("}")) {
        // Six characters surround the number: "{now-30}" has eight, so two are taken from position
        // 5, and 30 becomes 1749999970.
        f = std::to_string(kNow - std::stoll(f.substr(5, f.size() - 6)));
      }
    }
    lines.push_back(base::join(fields, "\t"));
  }
  // The model's output is compared as one text, so expected error lines follow all of the expected
  // standard output.
  return textOf(lines) + textOf(step.err);
}

// Recovers the number from the error's text: "exit status 3" gives 3. An error worded otherwise
// gives -1, keeping it apart from success.
int statusOf(const base::CommandOutput& out) {
  if (out.ok()) return 0;
  const std::string text = out.error->text();
  const std::string prefix = "exit status ";
  return text.starts_with(prefix) ? std::stoi(text.substr(prefix.size())) : -1;
}

// Knobs in the words of `simrouter knob`; only those the model has.
void setKnob(RouterModel& m, const std::vector<std::string>& k) {
  if (k.size() >= 3 && k.size() <= 4 && k[0] == "handshake") {
    // The word "none" leaves the age unset, which differs from an age of 0 seconds.
    std::optional<std::int64_t> age;
    if (k[2] != "none") age = std::stoll(k[2]);
    m.setHandshakeAge(k[1], age, k.size() == 4 ? k[3] : "");
  } else if (k.size() == 4 && k[0] == "transfer") {
    m.setTransfer(k[1], std::stoull(k[2]), std::stoull(k[3]));
  } else {
    ADD_FAILURE() << "the modelled router has no knob \"" << base::join(k, " ") << "\"";
  }
}

TEST(TunnelObservation, ModelledRouterAnswersAsTheSharedScenarioSays) {
  Scenario s = loadScenario();
  ASSERT_FALSE(s.steps.empty());
  TempDir root;
  RouterModelOptions options;
  for (const auto& [templ, dir] : s.templates) options.templates[templ] = root.path() + dir;
  options.now = kNow;
  for (const auto& [path, lines] : s.files) {
    auto file = std::filesystem::path(root.path() + path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << textOf(lines);
  }
  RouterModel m(options);
  int compared = 0;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " +
                 base::join(step.run.empty() ? step.knob : step.run, " "));
    // Comparing the two emptiness flags rejects a step with both parts as well as one with
    // neither.
    ASSERT_NE(step.run.empty(), step.knob.empty()) << "a step either runs a command or sets a knob";
    if (!step.knob.empty()) {
      setKnob(m, step.knob);
      continue;
    }
    auto out = m.Run(base::Context::background(), step.run.front(),
                     {step.run.begin() + 1, step.run.end()});
    EXPECT_EQ(statusOf(out), step.status) << out.output;
    if (step.out) {
      EXPECT_EQ(out.output, expectedText(step));
      ++compared;
    }
  }
  // Without this, a scenario in which no step lists "stdout" would pass with no output compared.
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace velmor::testing
