#include "devnode/core/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "confine/confinement.h"

extern char** environ;

namespace tarvik::devnode {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARVIK_", 7) != 0) env.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

code::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, SpawnStreams streams,
                          confine::Confinement* confinement) {
  // Every pointer the child needs is made before it exists.
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (confinement == nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    if (streams.err >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return code::Err::New(strerror(rc));
    return pid;
  }
  // _Fork runs no fork handlers (gRPC's among them): the child makes system
  // calls only until the exec, as it must in a copy of a threaded process.
  pid = _Fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int err = streams.err >= 0 ? streams.err : open("/dev/null", O_WRONLY);
    if (in < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
        (streams.out >= 0 && dup2(streams.out, STDOUT_FILENO) < 0) ||
        dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // The child's own copy of the confinement: applying it changes nothing
    // in this process.
    const char* step = confinement->ApplyAndExec(argv.data(), envp.data());
    const char* why = strerrordesc_np(errno);
    const char* prefix = "cannot confine the program: ";
    ssize_t ignored = write(STDERR_FILENO, prefix, strlen(prefix));
    ignored = write(STDERR_FILENO, step, strlen(step));
    ignored = write(STDERR_FILENO, ": ", 2);
    if (why != nullptr) ignored = write(STDERR_FILENO, why, strlen(why));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(127);
  }
  if (pid < 0) return code::Err::New(std::string("fork: ") + strerror(errno));
  return pid;
}

}  // namespace tarvik::devnode
