// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar: boots the real driver on the simulated platform, whose coprocessor file store is a
// folder on disk, and calls it as an SMM driver or the OS-side agent would.
#include <CLI/CLI.hpp>

#include <iostream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/error_stream.h"
#include "tools/coprocvar/text_codec.h"

namespace {

// Gives get, set and delete the same way to name a variable. CLI11 keeps references to the fields
// of Args and fills them during parsing, so Args must outlive App.parse(); the callers pass
// structs that live in main().
void AddVariable(CLI::App* Command, tool::VariableArgs* Args) {
  Command->add_option("variable", Args->Spec, "Name-GUID, or the bare name with --guid")->required();
  // Not marked as required, because the GUID may come with the name instead. The parser does not
  // check that one of the two forms was used.
  Command->add_option("--guid", Args->Guid, "the vendor GUID, or an alias: " + tool::GuidAliasList());
}

// Builds the text at the end of the help. The aliases come from GuidAliasList(), so they follow
// the table the tool uses, but the exit codes are written out by hand and must be kept in step
// with the kExit constants.
std::string Footer() {
  return "Attributes: NV,BS,RT,HR,AW,TA,AP or a number (0x7).\n"
         "GUID aliases: " + tool::GuidAliasList() + ".\n"
         "FILE arguments take - for standard input or output.\n"
         "Exit codes: 0 success; 1 the driver returned an error status (diff: the stores differ); 2 usage error; 3 the store files are "
         "damaged; 4 a host I/O error, no store at the path, or the store in use by another process past --wait.\n";
}

}  // namespace

// Declares every option first, then parses once, then runs the one subcommand that was given. The
// argument structs are locals of this function because the options hold references to them until
// parsing is done. What a Run function returns becomes the exit code of the process.
int main(int argc, char** argv) {
  // Declared first and so destroyed last: it is in place for the parse errors and for both catch
  // blocks at the end.
  tool::TerminalSafeErrors SafeErrors;
  tool::GlobalOptions Global;
  CLI::App App{"Boots the coprocvar driver on a simulated platform whose coprocessor file store is a folder, and "
               "calls it as an SMM driver or the OS-side agent would.",
               "coprocvar"};
  // Footer and fallthrough are set before any subcommand is added, because CLI11 copies them from
  // the parent when it creates a subcommand. Set later, they would apply to the main command only.
  App.footer(Footer());
  // Exactly one subcommand: none, or a second one, is a parse error.
  App.require_subcommand(1);
  // Lets the global options stand after the subcommand too, as in "coprocvar list --store DIR":
  // what the subcommand does not know is offered to its parent.
  App.fallthrough();
  App.set_version_flag("--version", std::string("coprocvar ") + COPROCVAR_VERSION);
  // capture_default_str() puts the value the field holds now into the help text, so the default is
  // kept in the struct alone.
  App.add_option("--store", Global.Store, "the coprocessor's file store (set, import, session and mount create it)")
      ->capture_default_str();
  App.add_option("--wait", Global.Wait, "seconds to wait for another coprocvar process using the store")
      ->capture_default_str();
  App.add_option("--platform", Global.PlatformFile, "JSON settings of the simulated platform");
  // IsMember compares exactly, so "Boot" is refused during parsing and the commands see only these
  // two words.
  App.add_option("--phase", Global.Phase, "boot: before End of DXE (mailbox); runtime: after it (signed messages)")
      ->check(CLI::IsMember({"boot", "runtime"}))
      ->capture_default_str();
  App.add_option("--trace", Global.TraceTarget,
                 "write the register and message trace to FILE, or - for standard output (standard error when the "
                 "output is JSON)");
  App.add_option("--format", Global.Format, "output format")->check(CLI::IsMember({"text", "json"}))->capture_default_str();
  App.add_flag("--reset-damaged", Global.ResetDamaged,
               "boot even when a store header is damaged (the driver then empties that file)");

  tool::ListArgs ListOptions;
  CLI::App* List = App.add_subcommand("list", "list the variables in enumeration order");
  List->add_flag("--decode", ListOptions.Decode, "show the well-known variables' values as people read them");

  tool::GetArgs Get;
  CLI::App* GetCommand = App.add_subcommand("get", "read a variable");
  AddVariable(GetCommand, &Get.Variable);
  GetCommand->add_option("--size", Get.Size, "DataSize passed in")->capture_default_str();
  GetCommand->add_flag("--auth", Get.Authenticated, "use GetAuthenticatedVariable and show the authentication fields");
  GetCommand->add_option("--out", Get.OutFile, "write the raw data to this file (- for standard output)");
  GetCommand->add_flag("--decode", Get.Decode,
                       "show a well-known variable as people read it (load options, lists, keys and certificates)");

  tool::SetArgs Set;
  CLI::App* SetCommand = App.add_subcommand("set", "write a variable");
  AddVariable(SetCommand, &Set.Variable);
  // The default is described in words, as it depends on whether --auth-payload is given and no
  // single captured value could show that.
  SetCommand->add_option("-a,--attributes", Set.Attributes, "attributes (default NV,BS,RT; NV,BS,RT,TA with --auth-payload)");
  // This and the other data sources below are independent options. No exclusion is declared
  // between them, so a combination passes the parser and reaches RunSet as given.
  SetCommand->add_option("--hex", Set.Hex, "data as hex bytes (\"01 02\")");
  SetCommand->add_option("--ascii", Set.Ascii, "data as the bytes of this text, no terminator");
  SetCommand->add_option("--utf16", Set.Utf16, "data as this text in UCS-2, no terminator");
  SetCommand->add_option("--file", Set.File, "data from this file (- for standard input)");
  SetCommand->add_option("--auth-payload", Set.AuthPayload,
                         "a time-based authenticated write (EFI_VARIABLE_AUTHENTICATION_2, as sign-efi-sig-list -t "
                         "makes it): its data, with its time stamp; the signature is not verified");
  SetCommand->add_flag("--defer", Set.Defer, "ask for a deferred write (queued as signed messages)");
  SetCommand->add_flag("--flush", Set.Flush, "ask for the periodic flush of the queue");
  SetCommand->add_flag("--append", Set.Append,
                       "add APPEND_WRITE (0x40) to the attributes; this driver then replaces the data, it does not "
                       "append");
  SetCommand->add_flag("--allow-empty", Set.AllowEmpty, "write empty data, which deletes the variable");
  SetCommand->add_option("--monotonic-count", Set.MonotonicCount, "authentication field")->capture_default_str();
  SetCommand->add_option("--pubkey-index", Set.PubKeyIndex, "authentication field")->capture_default_str();
  SetCommand->add_option("--timestamp", Set.TimeStamp,
                         "authentication field: 32 hex digits or YYYY-MM-DDTHH:MM:SS[.fraction]; none when absent");

  tool::DeleteArgs Delete;
  CLI::App* DeleteCommand = App.add_subcommand("delete", "delete a variable");
  AddVariable(DeleteCommand, &Delete.Variable);
  DeleteCommand->add_flag("--defer", Delete.Defer, "ask for a deferred delete");
  DeleteCommand->add_flag("--flush", Delete.Flush, "ask for the periodic flush of the queue");

  CLI::App* Info = App.add_subcommand("info", "the storage query and each store's header counters");

  tool::DumpArgs Dump;
  CLI::App* DumpCommand = App.add_subcommand("dump", "decode the store files offline, with the critical store's map");
  // This positional picks one of the store files, while the folder still comes from the global
  // --store. The word is not checked here: another one passes the parser and goes on to RunDump.
  DumpCommand->add_option("store", Dump.Which, "critical or general (default: both)");
  DumpCommand->add_flag("--all-records", Dump.AllRecords, "also show records the driver's walk does not reach");
  DumpCommand->add_option("--svg", Dump.SvgFile, "draw the store images to scale into this SVG file (- for standard "
                                                 "output)");

  CLI::App* Check = App.add_subcommand("check", "check the store files offline for consistency");

  // Export and import use the same struct type but an object each, so their options cannot mix.
  // JsonFile is filled by -o for export and by a positional argument for import, and --dry-run is
  // bound for import only.
  tool::TransferArgs ExportArgs;
  CLI::App* Export = App.add_subcommand("export", "write every live variable to a JSON file, an efivarfs folder or a "
                                                  "dmpstore file");
  Export->add_option("-o,--output", ExportArgs.JsonFile, "the JSON file (- for standard output)");
  Export->add_option("--efivarfs", ExportArgs.EfivarfsFolder,
                     "a new or empty folder: one file a variable, as Linux's efivarfs shows them");
  Export->add_option("--dmpstore", ExportArgs.DmpstoreFile,
                     "a file as the UEFI Shell's dmpstore -s writes it (- for standard output)");

  tool::TransferArgs ImportArgs;
  CLI::App* Import = App.add_subcommand("import", "set every variable of an export file, an efivarfs folder or a "
                                                  "dmpstore file");
  Import->add_option("file", ImportArgs.JsonFile, "the JSON file (- for standard input)");
  Import->add_option("--efivarfs", ImportArgs.EfivarfsFolder,
                     "a folder as Linux's efivarfs shows variables (a copy of /sys/firmware/efi/efivars)");
  Import->add_option("--dmpstore", ImportArgs.DmpstoreFile,
                     "a file as the UEFI Shell's dmpstore -s writes it (- for standard input)");
  Import->add_flag("--dry-run", ImportArgs.DryRun, "check the input and show what would be set; change nothing");

  tool::DiffArgs Diff;
  CLI::App* DiffCommand = App.add_subcommand("diff", "compare the variables of two store folders offline; exit 0 when "
                                                     "equal, 1 when they differ");
  DiffCommand->add_option("store-a", Diff.StoreA, "the first store folder")->required();
  DiffCommand->add_option("store-b", Diff.StoreB, "the second store folder")->required();

  tool::MountArgs MountOptions;
  // The arguments follow the order of mount(8): source, folder, then -o with options joined by
  // commas. This -o belongs to the subcommand and does not clash with the -o of export, which
  // names a file.
  CLI::App* Mount = App.add_subcommand("mount", "serve the store as an efivarfs file system (FUSE) on DIR, for "
                                                "efibootmgr, efivar and the shell, until it is unmounted");
  Mount->add_option("store", MountOptions.Store, "the store folder (instead of --store)")->required();
  Mount->add_option("folder", MountOptions.Folder, "the folder to mount on")->required();
  Mount->add_option("-o", MountOptions.Options, "mount options, joined by commas: runtime (End of DXE signalled), "
                                                 "defer (writes deferred, then carried), flush (and flushed), ro");
  Mount->add_flag("-f,--foreground", MountOptions.Foreground, "serve from this process, not from one of its own");

  std::string Unmounted;
  CLI::App* Umount = App.add_subcommand("umount", "unmount a coprocvar mount (as umount or fusermount3 -u would)");
  Umount->add_option("folder", Unmounted, "the mounted folder")->required();

  // The initial value makes the argument optional: without a script, the operations come from
  // standard input.
  std::string Script = "-";
  CLI::App* Session = App.add_subcommand("session", "one boot, then a JSON Lines script of operations");
  Session->add_option("script", Script, "the script, or - for standard input")->capture_default_str();

  tool::ServeArgs Serve;
  CLI::App* ServeCommand = App.add_subcommand("serve", "be the coprocessor's firmware for the QEMU mailbox device: "
                                                       "answer its file requests from the store, under its lock");
  ServeCommand->add_option("--socket", Serve.Socket, "the Unix socket the device's chardev connects to")->required();
  ServeCommand->add_option("--log", Serve.Log, "one line per exchange, appended to FILE (- for standard error)");
  ServeCommand->add_flag("--once", Serve.Once, "end when the device disconnects");
  ServeCommand->add_option("--firmware-status", Serve.FirmwareStatus, "configuration register 0x40 to report "
                                                                      "(operating state in bits 16..19)");
  // Going by the help texts, --fault-from 3 with --fault-count 2 covers requests 3 and 4, and a
  // count of 0 covers every request from the third on. The fault options after these two say what
  // happens to the requests covered.
  ServeCommand->add_option("--fault-from", Serve.FaultFrom, "the first request the faults apply to (from 1)")
      ->capture_default_str();
  ServeCommand->add_option("--fault-count", Serve.FaultCount, "how many requests they apply to (0: all)")
      ->capture_default_str();
  ServeCommand->add_flag("--no-answer", Serve.NoAnswer, "fault: leave the request unanswered, not carried out");
  ServeCommand->add_option("--answer-delay-ms", Serve.AnswerDelayMs, "fault: answer this late")->capture_default_str();
  // No default is captured for this option or for --firmware-status, so the help shows none.
  ServeCommand->add_option("--status", Serve.Status, "fault: answer with this status byte (the request is carried out)");
  ServeCommand->add_flag("--die", Serve.Die, "fault: end the process on the request, which is not carried out");
  ServeCommand->add_flag("--drop-link", Serve.DropLink, "fault: drop the link instead of answering and ask the host "
                                                        "for the reset handshake");

  // Parsing has a try block of its own, so that its errors become usage errors before any store is
  // touched.
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError& Error) {
    // --help and --version also arrive as exceptions, with exit code 0; App.exit() prints their
    // text and returns that code.
    if (Error.get_exit_code() == 0) return App.exit(Error);
    // The message may quote arguments as the user typed them, so it is escaped before it goes to
    // the terminal. CLI11's own error numbers are dropped in favour of the one usage code that the
    // footer promises.
    std::cerr << "coprocvar: " << tool::EscapeText(Error.what()) << "\n(see coprocvar --help)\n";
    return tool::kExitUsage;
  }

  try {
    // Handled before a ToolContext exists, since unmounting needs only the folder and no store.
    if (Umount->parsed()) return tool::RunUmount(Unmounted);
    // Must come before the context is built from Global: the store named as mount's first argument
    // takes the place of --store.
    if (Mount->parsed()) Global.Store = MountOptions.Store;
    tool::ToolContext Context(Global);
    if (List->parsed()) return tool::RunList(Context, ListOptions);
    if (GetCommand->parsed()) return tool::RunGet(Context, Get);
    // Only the commands that write variables in (serve: from the VM) make a store folder that is not there yet.
    if (SetCommand->parsed() || Import->parsed() || Session->parsed() || ServeCommand->parsed() || Mount->parsed()) {
      // Has to happen before the context is handed to the command. Delete is not among these
      // commands although it changes a store, because a store that does not exist has nothing to
      // delete.
      Context.AllowCreatingStore();
    }
    if (SetCommand->parsed()) return tool::RunSet(Context, Set);
    if (DeleteCommand->parsed()) return tool::RunDelete(Context, Delete);
    if (Info->parsed()) return tool::RunInfo(Context);
    if (DumpCommand->parsed()) return tool::RunDump(Context, Dump);
    if (Check->parsed()) return tool::RunCheck(Context);
    if (Export->parsed()) return tool::RunExport(Context, ExportArgs);
    if (Import->parsed()) return tool::RunImport(Context, ImportArgs);
    if (DiffCommand->parsed()) return tool::RunDiff(Context, Diff);
    if (Session->parsed()) return tool::RunSession(Context, Script);
    if (ServeCommand->parsed()) return tool::RunServe(Context, Serve);
    if (Mount->parsed()) return tool::RunMount(Context, MountOptions);
  } catch (const tool::ToolError& Error) {
    // The error carries its own exit code, so commands choose between the codes in the footer by
    // the kind of error they raise.
    std::cerr << "coprocvar: " << Error.what() << "\n";
    return Error.Code();
  } catch (const std::filesystem::filesystem_error& Error) {
    // Raised by the std::filesystem calls that report failure by exception. The text contains
    // paths as they are, so it is escaped, and the failure counts as host I/O.
    std::cerr << "coprocvar: " << tool::EscapeText(Error.what()) << "\n";
    return tool::kExitHostIo;
  }
  // A fallback: parsing has already required one subcommand, and each one has a branch above that
  // returns. A subcommand added without such a branch would end here with the usage code and no
  // message.
  return tool::kExitUsage;
}
