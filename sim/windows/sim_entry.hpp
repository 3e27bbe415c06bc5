// The command line of vantro-sim on Windows, inside vantro.dll: the host's
// own C++ code and the kernel then share one heap and one runtime, and the
// executable only sets up the process around it.
#pragma once

#if defined(VANTRO_KERNEL)
#define VANTRO_SIM_API __declspec(dllexport)
#else
#define VANTRO_SIM_API __declspec(dllimport)
#endif

// Runs the command line as vantro-sim does and answers its exit status.
// Messages go to stderr, traces to stdout, both as bytes (no CR added).
extern "C" VANTRO_SIM_API int vantro_sim_main(int argc, char **argv);
