#pragma once

// The end-to-end tests' names for the shared launcher of the emulator and of
// the project's other programs.
#include <TestSupport/EmulatorProcess.h>
#include <TestSupport/ScratchFiles.h>

namespace BrisvaneEndToEnd {

using TestSupport::argumentsReachThePrograms;
using TestSupport::cliProgram;
using TestSupport::EmulatorLaunch;
using TestSupport::EmulatorProcess;
using TestSupport::emulatorProgram;
using TestSupport::Environment;
using TestSupport::ProgramResult;
using TestSupport::runProgram;
using TestSupport::TempDir;
using TestSupport::withNewlineEnds;
using TestSupport::writeFile;

} // namespace BrisvaneEndToEnd
