// The call stack of open calls and its unwinding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "TracingEvents.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "tracing/CallStack.h"

namespace {

using tracing_test::drainEvents;
using tracing_test::Event;

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

class CallStack : public ::testing::Test {
 protected:
  void SetUp() override {
    g.dataQueue = newCustomDataQueue(64, 64, 1024);
    g.callStack = nullptr;
    g.stackUnwound = false;
  }
  void TearDown() override {
    orvoPhpAgentStackClear();
    deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
  }
};

TEST_F(CallStack, PopGivesTheNewestFirstAndTheNodeKeepsItsName) {
  ASSERT_EQ(nullptr, orvoPhpAgentStackPop());
  ASSERT_EQ(1, orvoPhpAgentStackPush(1, strdup("main")));
  ASSERT_EQ(1, orvoPhpAgentStackPush(2, strdup("f")));
  ASSERT_EQ(1, orvoPhpAgentStackPush(3, nullptr));
  for (const auto &expected :
       {std::make_pair(3ull, ""), std::make_pair(2ull, "f"), std::make_pair(1ull, "main")}) {
    OrvoPhpAgentCallStackNode *node = orvoPhpAgentStackPop();
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(expected.first, node->sequence);
    EXPECT_STREQ(expected.second, node->name ? node->name : "");
    free(node->name);
    free(node);
  }
  EXPECT_EQ(nullptr, orvoPhpAgentStackPop());
  EXPECT_TRUE(drainEvents().empty());
}

// The engine may still write into a return-value slot a hook lent it when
// the stack is unwound under it: the node stays until the request ends
// (the sanitizer builds catch a write into a released node).
TEST_F(CallStack, AnUnwoundNodeWhoseSlotIsLentStaysUntilTheRequestEnds) {
  orvoPhpAgentStackPush(1, strdup("/index.php"));
  orvoPhpAgentStackPush(2, strdup("Guzzle\\Http\\Client::get"));
  OrvoPhpAgentCallStackNode *lending = orvoPhpAgentStackTop();
  lending->slotLent = 1;
  struct _zval_struct **slot = &lending->returnValue;
  orvoPhpAgentStackUnwind(nullptr, "boom", "f", "/var/www/html/index.php", 3);
  EXPECT_EQ(nullptr, g.callStack);
  EXPECT_EQ(2u, drainEvents().size());
  *slot = nullptr;  // what the engine may still do
  orvoPhpAgentStackClear();
}

TEST_F(CallStack, ClearReleasesEverythingAndSendsNothing) {
  orvoPhpAgentStackPush(1, strdup("main"));
  orvoPhpAgentStackPush(2, strdup("f"));
  orvoPhpAgentStackClear();
  EXPECT_EQ(nullptr, g.callStack);
  EXPECT_FALSE(g.stackUnwound);
  EXPECT_TRUE(drainEvents().empty());
}

TEST_F(CallStack, UnwindClosesEveryCallInnermostFirstWithTheDetails) {
  const uint64_t unwindsBefore = orvoPhpAgentStackUnwinds;
  orvoPhpAgentStackPush(7, strdup("/index.php"));
  orvoPhpAgentStackPush(8, strdup("f"));
  orvoPhpAgentStackPush(9, nullptr);  // a node without a name sends nothing
  orvoPhpAgentStackPush(10, strdup("Cart::g"));
  orvoPhpAgentStackUnwind(nullptr, "Allowed memory size exhausted", "Cart::g",
                          "/var/www/html/lib/Cart.php", 40);
  EXPECT_EQ(nullptr, g.callStack);
  EXPECT_TRUE(g.stackUnwound);
  EXPECT_EQ(unwindsBefore + 1, orvoPhpAgentStackUnwinds);

  std::vector<Event> events = drainEvents();
  ASSERT_EQ(3u, events.size());
  const char *names[] = {"Cart::g", "f", "/index.php"};
  const unsigned long long seqs[] = {10, 8, 7};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(1, events[i].op);
    EXPECT_EQ(names[i], events[i].name);
    EXPECT_EQ(seqs[i], events[i].seq);
    EXPECT_EQ("", events[i].excClass);
    EXPECT_EQ("Allowed memory size exhausted", events[i].excMsg);
    EXPECT_EQ("Cart::g", events[i].excFn);
    EXPECT_EQ("/var/www/html/lib/Cart.php", events[i].excFile);
    EXPECT_EQ(40, events[i].excLine);
  }

  // Request end's unwinding of an exited script: the class alone.
  g.stackUnwound = false;
  orvoPhpAgentStackPush(11, strdup("finish"));
  orvoPhpAgentStackUnwind("_orvo_php_abort", nullptr, nullptr, nullptr, 0);
  events = drainEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("finish", events[0].name);
  EXPECT_EQ("_orvo_php_abort", events[0].excClass);
  EXPECT_EQ("", events[0].excMsg);
  EXPECT_EQ(0, events[0].excLine);

  // An empty stack unwinds to nothing but still marks the request.
  g.stackUnwound = false;
  orvoPhpAgentStackUnwind("_orvo_php_abort", nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(g.stackUnwound);
  EXPECT_TRUE(drainEvents().empty());
}

}  // namespace
