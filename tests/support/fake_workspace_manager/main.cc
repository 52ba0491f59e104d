// fake-workspace-manager: the in-memory workspace manager as a process, for
// end-to-end tests and local runs.
//
//   fake-workspace-manager [--seed FILE] [--listen ADDR]
//
// Prints "listening on 127.0.0.1:PORT" once serving, then one line per
// finalised reply ("reply session_id=... content=\"...\""), and serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/fake_workspace_manager/seed.h"

int main(int argc, char** argv) {
  std::string seed_path;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      seed_path = argv[++i];
    } else if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-workspace-manager [--seed FILE] [--listen ADDR]\n");
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fake = tolvo::test_support::FakeWorkspaceManager::start(listen);
  if (!fake) {
    std::fprintf(stderr, "fake-workspace-manager: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
    if (!in) {
      std::fprintf(stderr, "fake-workspace-manager: cannot read %s\n", seed_path.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    tolvo::Status seeded = tolvo::test_support::load_seed(text.str(), *fake);
    if (!seeded) {
      std::fprintf(stderr, "fake-workspace-manager: %s\n", seeded.error().message().c_str());
      return 1;
    }
  }
  // Each finalised reply as one line, for whoever watches the fake.
  fake->with_state([](tolvo::test_support::FakeState& st) {
    st.on_finalized = [](const tolvo::test_support::FinalizedReply& reply) {
      std::printf("%s\n", tolvo::test_support::finalized_reply_line(reply).c_str());
      std::fflush(stdout);
    };
    return 0;
  });
  std::printf("listening on %s\n", fake->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  fake->shutdown();
  return 0;
}
