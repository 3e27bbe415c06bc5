// vantro-sim.exe: the process around vantro.dll. A fault anywhere ends the
// process with status 3 instead of a debugger prompt (Wine starts its debugger
// on an unhandled exception and may still exit with 0), and the command runs
// on a thread whose stack is as large as the host gives a module: 1 MiB.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "sim_entry.hpp"

namespace {

constexpr SIZE_T MODULE_STACK_BYTES = 1u << 20;
constexpr UINT FAULT_EXIT_STATUS = 3;

// Runs on whatever is left of a faulting thread's stack (a few pages after a
// stack overflow): no allocation, no stdio, one WriteFile.
LONG WINAPI terminate_on_fault(EXCEPTION_POINTERS *info) {
  char line[] = "vantro-sim: unhandled exception 0x00000000 at 0x00000000\n";
  const auto put_hex = [&line](char *end, DWORD value) {
    for (int i = 0; i < 8; ++i, value >>= 4)
      *--end = "0123456789abcdef"[value & 15];
  };
  const EXCEPTION_RECORD *record = info ? info->ExceptionRecord : nullptr;
  if (record != nullptr) {
    put_hex(line + 42, record->ExceptionCode);
    put_hex(line + 56, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(record->ExceptionAddress)));
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), FAULT_EXIT_STATUS);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct Command {
  int argc;
  char **argv;
  int status;
};

DWORD WINAPI run_command(void *param) {
  auto *command = static_cast<Command *>(param);
  command->status = vantro_sim_main(command->argc, command->argv);
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  SetUnhandledExceptionFilter(terminate_on_fault);
  // No dialog boxes from the system for a missing DLL or a fault.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Traces must be the same bytes as on Linux.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  Command command{argc, argv, 1};
  HANDLE thread = CreateThread(nullptr, MODULE_STACK_BYTES, run_command, &command,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    std::fprintf(stderr, "vantro-sim: cannot start a thread (error %lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return command.status;
}
