/*
 * Tests the boundary guard and the exception-stack recorder. After a throw, the stack collected in
 * a handler should start at the throw site when the throw went through this module's throw entry,
 * and come from the catch site otherwise. A recorded stack is used only once, belongs only to its
 * own thread, and is skipped for an exception of another type. DescribeException should name the
 * type, add codes and paths, and list nested causes up to eight. RunGuardedThread should return
 * false after reporting what escaped. The fixture installs the recorder before each test and
 * routes reports into a static vector.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "boundary_guard.h"
#include "exception_stack.h"

using namespace norva_napi;
namespace fs = std::filesystem;

namespace {

// Copies every report field, turning the report's frame pointer and count into an owned vector.
struct Captured {
  std::string boundary, type, what, detail, origin;
  std::vector<void*> frames;
};

// A function-local static, so RecordReport can reach it without capturing anything.
std::vector<Captured>& reports() {
  static std::vector<Captured> r;
  return r;
}

void RecordReport(const BoundaryReport& r) {
  // Copies the range [frames, frames + frameCount).
  reports().push_back(
      {r.boundary, r.type, r.what, r.detail, r.stackOrigin, std::vector<void*>(r.frames, r.frames + r.frameCount)});
}

class Guards : public testing::Test {
 protected:
  void SetUp() override {
    exception_stack::Install();
    reports().clear();
    // Routes every guard report in this test into reports().
    exceptionReporterSlot() = RecordReport;
  }
  // Clears the slot so no later code reports into a vector that belongs to the tests.
  void TearDown() override { exceptionReporterSlot() = nullptr; }
};

}  // namespace

// Exported (the suite links with -rdynamic) so that a frame can be named.
extern "C" __attribute__((noinline)) void NorvaTestThrowRuntimeError() { throw std::runtime_error("boom"); }

namespace {

// Adds one frame between the caller and the exported thrower, so frame 0 shows whether the stack
// starts at the throw itself.
void ThrowRuntimeError() { NorvaTestThrowRuntimeError(); }

std::string FunctionAt(void* address) {
  Dl_info info{};
  // Returns "?" when dladdr finds nothing or the symbol has no name.
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "?";
  return info.dli_sname;
}

// Fails inside libstdc++'s own code, which does not go through this module's throw entry.
void FailInsideTheStandardLibrary() { fs::directory_iterator("/definitely/not/here/norva"); }

// Collects inside the handler, while the exception is still being handled. A function that does
// not throw yields origin "nothing thrown", which fails the origin checks. A thrown
// non-std::exception is not caught here.
template <typename Fn>
exception_stack::CollectedStack CollectAfter(Fn fn) {
  try {
    fn();
  } catch (const std::exception&) {
    return exception_stack::Collect();
  }
  return {nullptr, 0, "nothing thrown"};
}

}  // namespace

TEST_F(Guards, OwnThrowsGiveTheThrowSiteFirst) {
  const auto stack = CollectAfter(ThrowRuntimeError);
  EXPECT_STREQ(stack.origin, "throw-site");
  ASSERT_GT(stack.count, 0u);
  EXPECT_LE(stack.count, exception_stack::kMaxFrames);
  // The first frame must be the exported thrower itself, not ThrowRuntimeError or the test.
  EXPECT_EQ(FunctionAt(stack.frames[0]), "NorvaTestThrowRuntimeError");
}

TEST_F(Guards, ThrowsOutsideThisModuleGiveTheCatchSite) {
  const auto stack = CollectAfter(FailInsideTheStandardLibrary);
  EXPECT_STREQ(stack.origin, "catch-site");
  EXPECT_GT(stack.count, 0u);
  // A catch-site stack still has frames.
  EXPECT_NE(stack.frames, nullptr);
}

TEST_F(Guards, AStaleRecordOfAnotherTypeIsNotUsed) {
  try {
    throw std::logic_error("handled here");
  } catch (const std::logic_error&) {
  }
  // The logic_error's record was handled already, and the new exception is a filesystem_error, so
  // that record is not matched.
  EXPECT_STREQ(CollectAfter(FailInsideTheStandardLibrary).origin, "catch-site");
}

TEST_F(Guards, ARecordIsUsedOnlyOnce) {
  try {
    ThrowRuntimeError();
  } catch (const std::exception&) {
    EXPECT_STREQ(exception_stack::Collect().origin, "throw-site");
    // The first Collect uses the record, so the second in the same handler falls back to the catch
    // site.
    EXPECT_STREQ(exception_stack::Collect().origin, "catch-site");
  }
}

TEST_F(Guards, RecordsBelongToTheirThread) {
  try {
    throw std::runtime_error("on the test thread");
  } catch (const std::exception&) {
    const char* otherOrigin = nullptr;
    std::thread([&] {
      try {
        throw std::runtime_error("same type, other thread, caught elsewhere");
      } catch (...) {
      }
      // Written on the other thread, but join() completes before the test thread reads it.
      otherOrigin = exception_stack::Collect().origin;  // outside any handler
    }).join();
    EXPECT_STREQ(otherOrigin, "catch-site");
    // The other thread's throw of the same type did not replace this thread's record.
    EXPECT_STREQ(exception_stack::Collect().origin, "throw-site");
  }
  // A fresh thread that threw nothing has no record.
  std::thread([] { EXPECT_STREQ(exception_stack::Collect().origin, "catch-site"); }).join();
}

TEST_F(Guards, DescribesExceptions) {
  // Each round rethrows the current exception and wraps it in a new runtime_error. For example,
  // depth 3 gives level 3 → level 2 → level 1 → cause 0.
  const auto nest = [](int depth) -> std::exception_ptr {
    try {
      throw std::runtime_error("cause 0");
    } catch (...) {
      std::exception_ptr current = std::current_exception();
      for (int i = 1; i <= depth; ++i) {
        try {
          std::rethrow_exception(current);
        } catch (...) {
          try {
            std::throw_with_nested(std::runtime_error("level " + std::to_string(i)));
          } catch (...) {
            current = std::current_exception();
          }
        }
      }
      return current;
    }
  };
  // Falls back to empty facts only for an exception that is not a std::exception.
  const auto describe = [](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return DescribeException(e);
    }
    return ExceptionFacts{};
  };
  // Counts occurrences of "\ncaused by: " in the detail.
  const auto causeLines = [](const std::string& detail) {
    std::size_t n = 0;
    for (std::size_t at = detail.find("\ncaused by: "); at != std::string::npos;
         at = detail.find("\ncaused by: ", at + 1))
      ++n;
    return n;
  };

  auto facts = describe(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(facts.type, "std::runtime_error");
  // A plain runtime_error has no code, paths or cause, so its detail is empty.
  EXPECT_EQ(facts.detail, "");

  facts =
      describe(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory))));
  // The type name gains the error category and value, here "generic/2".
  EXPECT_EQ(facts.type, "std::system_error generic/2");
  EXPECT_EQ(facts.detail, "code: generic/2 (No such file or directory)");

  facts = describe(std::make_exception_ptr(
      fs::filesystem_error("copy", "/from/a", "/to/b", std::make_error_code(std::errc::no_such_file_or_directory))));
  EXPECT_EQ(facts.type, "std::filesystem::filesystem_error generic/2");
  EXPECT_EQ(facts.detail, "code: generic/2 (No such file or directory)\npath1: /from/a\npath2: /to/b");

  facts = describe(nest(3));
  // The outermost level 3 gives only the type; the detail lists its causes from level 2 down to
  // cause 0.
  EXPECT_EQ(facts.type, "std::_Nested_exception<std::runtime_error>");
  EXPECT_EQ(facts.detail,
            "\ncaused by: std::_Nested_exception<std::runtime_error>: level 2"
            "\ncaused by: std::_Nested_exception<std::runtime_error>: level 1"
            "\ncaused by: std::runtime_error: cause 0");

  facts = describe(nest(7));
  // Seven causes fit under the cap, so no marker is added.
  EXPECT_EQ(causeLines(facts.detail), 7u);
  EXPECT_EQ(facts.detail.find("(chain truncated)"), std::string::npos);
  // The eighth listed cause is followed by the marker, whether or not it has a cause of its own.
  for (int depth : {8, 12}) {
    facts = describe(nest(depth));
    // Depth 8 and depth 12 both stop after eight causes and add the marker line.
    EXPECT_EQ(causeLines(facts.detail), 9u) << depth;  // eight causes and the marker line
    const std::string marker = "\ncaused by: (chain truncated)";
    ASSERT_GE(facts.detail.size(), marker.size());
    EXPECT_EQ(facts.detail.substr(facts.detail.size() - marker.size()), marker) << depth;
  }
}

TEST_F(Guards, OddCausesEndTheChainWithoutCrashing) {
  try {
    try {
      throw 7;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    // An int cause cannot be described, so it ends the chain as "(unknown type)".
    EXPECT_EQ(DescribeException(e).detail, "\ncaused by: (unknown type)");
  }
  // A nested_exception made outside any handler holds nothing; rethrowing it would terminate.
  struct Empty : std::runtime_error, std::nested_exception {
    Empty() : std::runtime_error("empty") {}
  };
  // Built outside any handler, Empty holds no nested exception, so no cause line is added.
  EXPECT_EQ(DescribeException(Empty()).detail, "");
}

TEST_F(Guards, TypeNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"std::__1::__fs::filesystem::filesystem_error", "std::filesystem::filesystem_error"},
      {"std::__1::basic_string<char, std::__1::char_traits<char>, std::__1::allocator<char> >",
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
      {"std::filesystem::__cxx11::filesystem_error", "std::filesystem::filesystem_error"},
      {"__x::__y", "__x::__y"},
      {"a::_b", "a::_b"},
      {"plain", "plain"},
  };
  // Internal namespaces such as __1, __fs and __cxx11 are dropped. Names like __x::__y and a::_b
  // stay as they are.
  for (const auto& c : cases) EXPECT_EQ(StripInternalNamespaces(c.in), c.out) << c.in;
  EXPECT_EQ(ExceptionTypeName(nullptr), "unknown");
  // A mangled name is demangled, while text that does not demangle is returned unchanged.
  EXPECT_EQ(ExceptionTypeName("St13runtime_error"), "std::runtime_error");
  EXPECT_EQ(ExceptionTypeName("not a mangled name"), "not a mangled name");
}

TEST_F(Guards, ThreadGuardReportsAndSwallows) {
  // A body that returns normally yields true and produces no report.
  EXPECT_TRUE(RunGuardedThread("worker", [] {}));
  EXPECT_TRUE(reports().empty());

  EXPECT_FALSE(RunGuardedThread("worker", [] { ThrowRuntimeError(); }));
  // An int gives type "unknown" but still a throw-site stack, because the throw went through this
  // module's entry.
  EXPECT_FALSE(RunGuardedThread("worker", [] { throw 42; }));
  // A failure inside libstdc++ gives a catch-site stack, and its type name is followed by a space
  // and the error code.
  EXPECT_FALSE(RunGuardedThread("worker", [] { FailInsideTheStandardLibrary(); }));
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports()[0].boundary, "worker");
  EXPECT_EQ(reports()[0].type, "std::runtime_error");
  EXPECT_EQ(reports()[0].what, "boom");
  EXPECT_EQ(reports()[0].origin, "throw-site");
  EXPECT_EQ(FunctionAt(reports()[0].frames.at(0)), "NorvaTestThrowRuntimeError");
  EXPECT_EQ(reports()[1].type, "unknown");
  EXPECT_EQ(reports()[1].what, "unknown native exception");
  EXPECT_EQ(reports()[1].detail, "");
  EXPECT_EQ(reports()[1].origin, "throw-site");
  EXPECT_EQ(reports()[2].origin, "catch-site");
  EXPECT_EQ(reports()[2].type.rfind("std::filesystem::filesystem_error ", 0), 0u);
  EXPECT_NE(reports()[2].detail.find("\npath1: /definitely/not/here/norva"), std::string::npos);
}

TEST_F(Guards, ReportingNeverThrows) {
  // The reporter itself throws, yet the guard still returns false and nothing escapes the call.
  exceptionReporterSlot() = [](const BoundaryReport&) { throw std::runtime_error("reporter broke"); };
  EXPECT_FALSE(RunGuardedThread("worker", [] { ThrowRuntimeError(); }));
  exceptionReporterSlot() = nullptr;
  // With the slot empty, the guard returns false and makes no report.
  EXPECT_FALSE(RunGuardedThread("worker", [] { ThrowRuntimeError(); }));  // no reporter: nothing happens
}
