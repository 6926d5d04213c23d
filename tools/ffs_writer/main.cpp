// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar-ffs: writes CoprocVariableSmm.ffs, the firmware file an integrator places in the volume
// the SMM core dispatches from (type SMM with SMM dependency, PE32 and user-interface sections), and
// beside it the bare dependency expression that a binary module's INF names.
//   coprocvar-ffs --guid GUID --name NAME --pe32 IMAGE.efi --depex OUT.depex --ffs OUT.ffs
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffs_writer/firmware_file.h"
#include "platform/uefi/uefi_tables.h"
#include "tools/coprocvar/text_codec.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error(Path + ": cannot be read");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error(Path + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App App("Writes the SMM firmware file of CoprocVariableSmm.efi and its dependency expression.");
  std::string GuidText;
  std::string Name;
  std::string Pe32;
  std::string DepexOut;
  std::string FfsOut;
  App.add_option("--guid", GuidText, "the file's GUID, as the module's INF gives it")->required();
  App.add_option("--name", Name, "the user-interface name")->required();
  App.add_option("--pe32", Pe32, "the driver image")->required();
  App.add_option("--depex", DepexOut, "where the dependency expression goes")->required();
  App.add_option("--ffs", FfsOut, "where the firmware file goes")->required();
  CLI11_PARSE(App, argc, argv);

  try {
    const std::optional<EFI_GUID> Guid = tool::ParseGuid(GuidText);
    if (!Guid) throw std::runtime_error("--guid: \"" + GuidText + "\" is not a GUID");
    // What the driver needs before its entry may run: the configuration database and the SMRAM map.
    const std::vector<uint8_t> Depex = firmware_file::DependencyOnAll({kPcdProtocolGuid, kSmmAccess2ProtocolGuid});
    using namespace firmware_file;
    const std::vector<uint8_t> File =
        FirmwareFile(*Guid, EFI_FV_FILETYPE_SMM,
                     {Section(EFI_SECTION_SMM_DEPEX, Depex), Section(EFI_SECTION_PE32, ReadFile(Pe32)),
                      Section(EFI_SECTION_USER_INTERFACE, UserInterfaceName(Name))});
    WriteFile(DepexOut, Depex);
    WriteFile(FfsOut, File);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "coprocvar-ffs: %s\n", Error.what());
    return 1;
  }
  return 0;
}
