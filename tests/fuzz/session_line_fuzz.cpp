// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: coprocvar session scripts. The input is the script, a few JSON Lines or anything
// else, run by the tool's own session on a freshly booted driver whose coprocessor files are in
// memory.
//
// Checked besides the sanitizers: every line that is not blank gets exactly one answer, and each
// answer is one JSON object.
#include <sstream>

#include "fuzz_support.h"
#include "sim/memory_file_store.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/tool_error.h"

namespace {

size_t AnswerableLines(const std::string& Script) {
  size_t Lines = 0;
  std::istringstream In(Script);
  for (std::string Line; std::getline(In, Line);) Lines += Line.find_first_not_of(" \t\r") != std::string::npos;
  return Lines;
}

// The answers of one run. The boot is the tool's own, so the machine is not restored from a snapshot;
// its memory stays mapped between executions.
std::string RunScript(const std::string& Script) {
  std::istringstream In(Script);
  std::ostringstream Out;
  tool::ToolContext Context{tool::GlobalOptions{}};
  Context.UseFiles(std::make_shared<sim::MemoryFileStore>());
  try {
    (void)tool::RunSessionScript(Context, In, Out);
  } catch (const tool::ToolError& Error) {
    fuzz::Fail(std::string("the session ended on ") + Error.what());
  }
  return Out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, [](const uint8_t* Bytes, size_t Length) {
    const std::string Script(reinterpret_cast<const char*>(Bytes), Length);
    const std::string Answered = RunScript(Script);
    std::istringstream Answers(Answered);
    size_t Count = 0;
    for (std::string Line; std::getline(Answers, Line); ++Count) {
      const nlohmann::json Answer = nlohmann::json::parse(Line, nullptr, false);
      FUZZ_CHECK(Answer.is_object(), Line);
    }
    FUZZ_CHECK(Count == AnswerableLines(Script) + 1, "one answer a line, after the boot line");
    return Answered;
  });
  return 0;
}
