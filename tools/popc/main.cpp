// Stand-in for the SDK's kernel compiler. It accepts exactly the command line the toolchain runs,
//   popc --target rer21 [-O...] [-DNAME[=VALUE] ...] SOURCE -o OUTPUT
// runs SOURCE through the C preprocessor with the -D definitions, assembles the result (see
// assembler.hpp) and writes the object with its metadata into OUTPUT. Not device code.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assembler.hpp"
#include "gp_file.hpp"

// Passed to posix_spawnp so that cpp runs with this process's environment.
extern char** environ;

namespace {

int usage(const char* message) {
  std::fprintf(stderr, "popc: %s\nusage: popc --target rer21 [-O<level>] [-D<name>[=<value>] ...] <source> -o <output>\n",
               message);
  return 1;
}

// Runs the system C preprocessor and returns its output, or nothing after printing why.
std::optional<std::string> preprocess(const std::string& source, const std::vector<std::string>& definitions) {
  // -P drops linemarkers so the assembler sees only statements, and -undef with -nostdinc keeps
  // predefined macros and system headers out; the -D options are passed on exactly as given.
  std::vector<std::string> args{"cpp", "-P", "-undef", "-nostdinc", "-x", "assembler-with-cpp"};
  args.insert(args.end(), definitions.begin(), definitions.end());
  args.push_back(source);
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers; args outlives argv, so the pointers stay valid.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    std::fprintf(stderr, "popc: pipe: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "cpp", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    std::fprintf(stderr, "popc: cannot start cpp: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; any other read error also stops, and the exit status then decides
    // success.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or a nonzero exit counts as failure; cpp writes its own messages to the inherited
  // standard error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "popc: the preprocessor failed on %s\n", source.c_str());
    return std::nullopt;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Five is the shortest valid command: --target rer21 SOURCE -o OUTPUT.
  if (args.size() < 5 || args[0] != "--target") return usage("expected --target first");
  if (args[1] != "rer21") return usage("the only target is rer21");
  size_t i = 2;
  std::string optimisation;
  std::vector<std::string> definitions;
  // -O and -D options are recognised only between the target and the source; the last -O wins, and
  // a bare "-D" is refused.
  for (; i < args.size() && (args[i].starts_with("-O") || args[i].starts_with("-D")); ++i) {
    if (args[i].starts_with("-O"))
      optimisation = args[i];
    else if (args[i].size() > 2)
      definitions.push_back(args[i]);
    else
      return usage("-D needs a name");
  }
  // Exactly SOURCE -o OUTPUT must remain, and a source starting with '-' is treated as an unknown
  // option.
  if (i + 3 != args.size() || args[i].starts_with("-") || args[i + 1] != "-o")
    return usage("expected <source> -o <output> at the end");
  const std::string& source = args[i];
  const std::string& output = args[i + 2];

  const auto text = preprocess(source, definitions);
  if (!text) return 1;
  const auto assembled = standin::assemble(*text);
  if (!assembled) {
    std::fprintf(stderr, "popc: %s: line %zu of the preprocessed source: %s\n", source.c_str(), assembled.error().line,
                 assembled.error().message.c_str());
    return 1;
  }

  // ordered_json keeps the keys in insertion order in the dumped text.
  nlohmann::ordered_json metadata;
  metadata["target"] = "rer21";
  metadata["source"] = source;
  metadata["optimisation"] = optimisation;
  metadata["definitions"] = definitions;
  metadata["sections"] = assembled->sections;
  metadata["global_symbols"] = assembled->global_symbols;
  metadata["undefined_symbols"] = assembled->undefined_symbols;
  const auto gp = standin::write_gp(assembled->object, metadata.dump(2) + "\n");

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(gp.data()), static_cast<std::streamsize>(gp.size()));
  out.close();
  // Checking after close catches failures in the final flush as well as in the write.
  if (!out) {
    std::fprintf(stderr, "popc: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
