/*
 * Parses the command line, answers help and version itself, and otherwise builds a printer and
 * hands the run to Session, returning its status.
 */
#include "tool.h"

#include <memory>

#include "options.h"
#include "printer.h"
#include "session.h"

namespace melbax::tool {

int RunTool(const std::vector<std::string>& args, ToolIo& io) {
  const ParseResult parsed = ParseCommandLine(args);
  // A parse error returns kBadArguments before any driver is loaded.
  if (!parsed.options) {
    io.err << "melbax: " << parsed.error << "\n"
           << "Run 'melbax --help' for the commands and options.\n";
    return kBadArguments;
  }
  if (parsed.options->command == Command::kHelp) {
#ifdef _WIN32
    // The Windows text speaks of that system's ports.
    io.out << UsageText(true);
#else
    io.out << UsageText(false);
#endif
    return 0;
  }
  if (parsed.options->command == Command::kVersion) {
    io.out << "melbax " << KAVIROS_VERSION << "\n";
    return 0;
  }
  const Options& o = *parsed.options;
  // Only a person watching gets the table: a trace or verbose messages
  // would scroll it away.
  const bool table =
      io.outIsTerminal && !o.trace && o.verbosity != Verbosity::kVerbose;
  // --json replaces the text printer and with it the table.
  const std::unique_ptr<Printer> printer =
      o.json ? MakeJsonPrinter(io.out)
             : MakeTextPrinter(io.out, table, io.terminalColumns);
  Session session(o, io, *printer);
  return session.Run();
}

}  // namespace melbax::tool
