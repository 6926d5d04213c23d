// SPDX-License-Identifier: BSD-2-Clause-Patent
// The commands of the coprocvar tool. Each checks all of its input before the store folder is
// touched, and returns the process exit code.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "tools/coprocvar/efivarfs_mount.h"
#include "tools/coprocvar/tool_context.h"

namespace tool {

struct VariableArgs {
  std::string Spec;  // Name-GUID, or a bare name with Guid
  std::optional<std::string> Guid;
};

struct ListArgs {
  bool Decode = false;  // the well-known variables' values as people read them
};

struct GetArgs {
  VariableArgs Variable;
  std::string Size = "65536";
  bool Authenticated = false;
  std::string OutFile;
  bool Decode = false;
};

struct SetArgs {
  VariableArgs Variable;
  std::optional<std::string> Attributes;  // NV,BS,RT; with --auth-payload NV,BS,RT,TA
  std::optional<std::string> Hex, Ascii, Utf16, File, AuthPayload;
  bool Defer = false;
  bool Flush = false;
  bool Append = false;
  bool AllowEmpty = false;
  std::string MonotonicCount = "0";
  std::string PubKeyIndex = "0";
  std::optional<std::string> TimeStamp;
};

struct DeleteArgs {
  VariableArgs Variable;
  bool Defer = false;
  bool Flush = false;
};

struct DumpArgs {
  std::string Which;  // "", "critical" or "general"
  bool AllRecords = false;
  std::string SvgFile;  // the picture instead of the text
};

// export -o FILE.json | --efivarfs DIR | --dmpstore FILE; import FILE.json | --efivarfs DIR | --dmpstore FILE.
struct TransferArgs {
  std::string JsonFile;
  std::string EfivarfsFolder;
  std::string DmpstoreFile;
  bool DryRun = false;  // import only
};

struct DiffArgs {
  std::string StoreA;
  std::string StoreB;
};

// serve --socket PATH: the firmware behind the QEMU coprocessor mailbox device. The faults apply to
// requests FaultFrom to FaultFrom + FaultCount - 1 (0: all from FaultFrom on), counted from 1.
struct ServeArgs {
  std::string Socket;
  std::string Log;  // one line per exchange: a file (appended), or - for standard error
  bool Once = false;  // end when the device disconnects
  std::optional<std::string> FirmwareStatus;  // configuration register 0x40, sent at each connection
  std::string FaultFrom = "1";
  std::string FaultCount = "0";
  bool NoAnswer = false;
  std::string AnswerDelayMs = "0";
  std::optional<std::string> Status;  // the response status byte, after the request was carried out
  bool Die = false;                   // the process ends on the request, which is not carried out
  bool DropLink = false;              // the coprocessor drops the link and asks for the reset handshake
};

int RunList(ToolContext& Context, const ListArgs& Args);
int RunGet(ToolContext& Context, const GetArgs& Args);
int RunSet(ToolContext& Context, const SetArgs& Args);
int RunDelete(ToolContext& Context, const DeleteArgs& Args);
int RunInfo(ToolContext& Context);
int RunDump(ToolContext& Context, const DumpArgs& Args);
int RunCheck(ToolContext& Context);
int RunExport(ToolContext& Context, const TransferArgs& Args);
int RunImport(ToolContext& Context, const TransferArgs& Args);
int RunDiff(ToolContext& Context, const DiffArgs& Args);
int RunSession(ToolContext& Context, const std::string& Script);
int RunServe(ToolContext& Context, const ServeArgs& Args);
// The session on a script already open, answered on Out.
int RunSessionScript(ToolContext& Context, std::istream& In, std::ostream& Out);

// The driver's SmmVariableService after booting; a driver-error ToolError when there is none.
sim::VariableServiceClient BootedService(ToolContext& Context);

}  // namespace tool
