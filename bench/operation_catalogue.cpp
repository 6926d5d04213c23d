// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "bench/operation_catalogue.h"

#include <algorithm>
#include <cstring>

#include "front_end/driver_startup.h"
#include "store/store_format.h"
#include "store_write/record_placement.h"

namespace perf {
namespace {

using sim::MeasuredMachine;

// One message carries at most this much file data, so a 5000-byte write takes three messages:
// 1976, 1976 and 1048 bytes.
constexpr uint64_t kChunkWrite = 1976;       // data bytes of one signed WRITE message
constexpr uint64_t kChunkRead = 468;         // data bytes one signed READ asks for
constexpr uint64_t kSingleWriteLimit = 1976;  // header and record in one write up to this span
constexpr uint64_t kDirectReadLimit = 65535;  // what one mailbox read request can ask for
constexpr uint64_t kStoreHeader = 40;
constexpr uint64_t kRecordHeader = 64;  // both stores are created in the authenticated layout

constexpr uint64_t kSmallData = 256;
constexpr uint64_t kLargeData = 5000;
constexpr uint64_t kCriticalData = 9000;  // seven of these fill 97 % of the 64 KiB critical store
constexpr size_t kSmallStore = 16;
constexpr size_t kWideStore = 64;   // its last record ends past the single-write limit
constexpr size_t kFullStore = 253;  // every data file in use

// PlannedReclaim looks up the critical store's current image under this name. The store header,
// the records and the data of all critical variables share this one file.
const char* kCriticalFile = "critical/mrc_trg_data";

// Rounds up: 5000 over 1976 gives 3, and exactly 1976 gives 1. A zero Value gives 0, so callers
// that need at least one message wrap the result in max. Divisor must not be zero.
uint64_t CeilDiv(uint64_t Value, uint64_t Divisor) { return (Value + Divisor - 1) / Divisor; }

// Bytes a record takes in the record area: the header, the name with its terminating zero, and
// padding to a multiple of 4. A name of 4 characters has NameSize 10 and padding (0 - 10) & 3 = 2,
// so the record is 64 + 10 + 2 = 76 bytes long; a name of 5 characters needs no padding and also
// ends at 76.
uint64_t RecordLength(const std::u16string& Name) {
  const uint64_t NameSize = (Name.size() + 1) * sizeof(char16_t);
  return kRecordHeader + NameSize + ((0 - NameSize) & 3);
}

// Every general variable name has the same length, so record k starts at the same place in every store.
uint64_t GeneralRecordOffset(size_t Index) { return kStoreHeader + Index * RecordLength(sim::GeneralVariableName(0)); }

// The critical variable that the critical-store cases write, delete and resize. Where a case
// prepares the store with SetSetup alone, its record is the first one and starts right behind the
// store header.
const sim::NamedVariable& Setup() { return sim::CriticalListVariables()[0]; }

// Offset of the record that an add appends to the critical store after the other six variables.
uint64_t CriticalRecordOffsetAfterOthers() {
  // Summing lengths is enough because the reclaim drops the old record and closes the gap, so the
  // six kept records follow the header without holes, in whatever order they stand.
  uint64_t Offset = kStoreHeader;
  for (const sim::NamedVariable& Variable : sim::CriticalListVariables()) {
    if (Variable.Name != Setup().Name) Offset += RecordLength(Variable.Name);
  }
  return Offset;
}

// Accumulates the design's minimum for a sequence of file operations on one transport.
class Sequence {
 public:
  // The transport given here prices every later call of the chain; one Sequence never mixes
  // transports.
  explicit Sequence(Transport Path) : Path_(Path) {}

  // Counts one file write. For 5000 bytes this adds one exchange on the mailbox, three exchanges
  // on the signed path, and three queue messages on the deferred one.
  Sequence& Write(uint64_t Bytes) {
    // An empty write, such as the one that empties a data file, still costs a message, hence the
    // lower bound of 1.
    const uint64_t Messages = std::max<uint64_t>(1, CeilDiv(Bytes, kChunkWrite));
    // A deferred write only fills the queue during the measured run. Returning here keeps
    // exchanges and file bytes at zero, which is what the exchange test expects of this transport.
    if (Path_ == Transport::Deferred) {
      Minimum_.QueueMessages += Messages;
      return *this;
    }
    Minimum_.Exchanges += Path_ == Transport::Mailbox ? 1 : Messages;
    Minimum_.FileBytesWritten += Bytes;
    return *this;
  }
  // Counts one file read, split by what a single request can ask for: 5000 bytes take one mailbox
  // exchange but 11 signed ones, since 10 chunks of 468 reach only 4680. There is no deferred
  // branch, so use it only with the mailbox and signed transports.
  Sequence& Read(uint64_t Bytes) {
    Minimum_.Exchanges += Path_ == Transport::Mailbox ? std::max<uint64_t>(1, CeilDiv(Bytes, kDirectReadLimit))
                                                      : std::max<uint64_t>(1, CeilDiv(Bytes, kChunkRead));
    Minimum_.FileBytesRead += Bytes;
    return *this;
  }
  // Asking for a file's size costs an exchange but moves no file bytes, so the byte totals stay as
  // they are.
  Sequence& GetSize() {
    Minimum_.Exchanges += 1;
    return *this;
  }
  // The store header and one record: together while they end within the single-write limit, else
  // the record and then the header.
  Sequence& WriteBack(uint64_t RecordOffset, uint64_t ByteCount) {
    // The span counts from byte 0 of the file, because a joint write starts at the store header
    // and carries all records in between. A 100-byte record at offset 40 gives one write of 140
    // bytes; at offset 1900 the span is 2000, over the limit, so the record (100) and the header
    // (40) go separately.
    const uint64_t Span = RecordOffset + ByteCount;
    if (Span <= kSingleWriteLimit) return Write(Span);
    return Write(ByteCount).Write(kStoreHeader);
  }
  DesignMinimum Done() const { return Minimum_; }

 private:
  Transport Path_;
  DesignMinimum Minimum_;
};

// Repeatable test data: the low byte of Index * 13, mixed with Seed. Seed 0x77 starts 0x77, 0x7A.
// The same seed gives the same leading bytes at any size, and two different seeds differ in each
// byte.
std::vector<uint8_t> Bytes(uint64_t Size, uint8_t Seed) {
  std::vector<uint8_t> Data(Size);
  for (uint64_t Index = 0; Index < Size; ++Index) Data[Index] = static_cast<uint8_t>(Seed ^ (Index * 13));
  return Data;
}

// Writes general variable Index with a pattern of its own. The state left by the preparation
// decides what this measures: a new index is an add, an index filled at the same size an update in
// place, and a deleted one a bring-back.
EFI_STATUS SetGeneral(MeasuredMachine& Machine, size_t Index, uint64_t Size, bool Defer = false, bool Flush = false) {
  const std::vector<uint8_t> Data = Bytes(Size, static_cast<uint8_t>(Index + 1));
  return Machine.Set(sim::GeneralVariableName(Index), sim::kMeasuredVendorGuid, Data.data(), Data.size(), Defer, Flush);
}

// Creates the variable when the critical store does not hold it yet. After FillCriticalStore, a
// Size other than kCriticalData turns the same call into the size change that forces a reclaim.
EFI_STATUS SetSetup(MeasuredMachine& Machine, uint64_t Size) {
  const std::vector<uint8_t> Data = Bytes(Size, 0x77);
  return Machine.Set(Setup().Name, Setup().Guid, Data.data(), Data.size());
}

EFI_STATUS ReadGeneral(MeasuredMachine& Machine, size_t Index, uint64_t BufferSize) {
  std::vector<uint8_t> Buffer(std::max<uint64_t>(BufferSize, 1));
  uint64_t Size = BufferSize;
  // With BufferSize 0 the call passes a null buffer and a size of 0, which makes it a pure size
  // query; the catalogue expects EFI_BUFFER_TOO_SMALL for it.
  return Machine.Get(sim::GeneralVariableName(Index), sim::kMeasuredVendorGuid, &Size,
                     BufferSize == 0 ? nullptr : Buffer.data());
}

// Immediate writes after End of DXE travel signed; the store is filled before, over the mailbox.
EFI_STATUS SignedAfter(MeasuredMachine& Machine, EFI_STATUS Filled) {
  // Callers pass the fill call itself as the argument, so it has already run, over the mailbox,
  // when this body starts. A failed fill is handed back and End of DXE is not signalled.
  if (EFI_ERROR(Filled)) return Filled;
  Machine.EndOfDxe();
  return EFI_SUCCESS;
}

// Deferred writes after End of DXE. The first one of a boot also prepares the notice, which is not
// the class being measured: it is prepared beforehand.
EFI_STATUS DeferredAfter(MeasuredMachine& Machine, EFI_STATUS Filled) {
  // The notice comes after End of DXE and only on a filled store; an error from either step
  // becomes the preparation's status.
  RETURN_IF_ERROR(SignedAfter(Machine, Filled));
  return Machine.PrepareNotice();
}

EFI_STATUS FillCriticalStore(MeasuredMachine& Machine) { return Machine.AddCriticalVariables(kCriticalData); }

// What the reclaim of a size change of Dropped carries by the design, from the critical file as it is:
// the whole file where one read carries it, else the header and records and then the data of the
// records it keeps, each run of blocks at most 3 bytes apart (the placement rule's gaps) read at once;
// then the image whole where one message carries it, else
// the compacted data area and then the records (zeros behind them up to the old end of the records).
struct ReclaimTraffic {
  // Size of the critical file, capped at the store size.
  uint64_t File = 0;
  // Header and record area, rounded up to a multiple of 4 but not past the end of the file.
  uint64_t Records = 0;
  // Length of each stretch of kept data that one read can fetch, in the order of the walk, small
  // gaps included.
  std::vector<uint64_t> Runs;
  // Length of the data after compaction, from its lowest to its highest byte; 0 when no data is
  // kept.
  uint64_t DataArea = 0;
  // Length of the image if it is written in one piece.
  uint64_t Whole = 0;
};

// Works out the traffic by walking the records of the stored file and replaying the placement of
// their data. Call it after the preparation and before the measured run: it needs the file as it
// is before the reclaim, with the Dropped record still live in it.
ReclaimTraffic PlannedReclaim(MeasuredMachine& Machine, const std::u16string& Dropped) {
  const uint32_t StoreSize = Machine.Settings().CriticalStoreSize;
  const std::vector<uint8_t> File = *Machine.Files().Find(kCriticalFile);
  // The file may be shorter than the store, so the copy is padded with zeros to the full store
  // size. The extra record header keeps a read of a header at the very end of the record area
  // inside the vector. Header and the record pointers point into this vector, so it must not be
  // resized during the walk.
  std::vector<uint8_t> Image(std::max<size_t>(File.size(), StoreSize) + kRecordHeader, 0);
  std::copy(File.begin(), File.end(), Image.begin());
  auto* Header = reinterpret_cast<StoreHeader*>(Image.data());
  const StoreContext Context = {Header, TRUE};
  ReclaimTraffic Traffic;
  // For a record area of 101 bytes, 40 + 101 = 141 rounds up to 144.
  Traffic.Records = std::min<uint64_t>((kStoreHeader + Header->RecordAreaSize + 3) & ~uint64_t{3}, File.size());
  // Compacted data is packed from the top of the store downwards; Bottom is where the next block
  // has to end up below.
  INT64 Bottom = StoreSize - 1;
  uint64_t DataEnd = 0;
  uint64_t RunStart = 0;
  for (const VariableRecord* Record = GetFirstRecord(Header); IsValidRecord(Context, Record, GetEndOfRecords(Header));
       Record = GetNextRecord(Context, Record)) {
    const auto* Name = reinterpret_cast<const char16_t*>(GetNamePtr(Record, TRUE));
    // Skips whatever the compacted store does not carry over as data: records that are no longer
    // live, the variable being resized, and variables without data, which take no room in the data
    // area.
    if (!IsLiveState(Record->State) || Name == Dropped || Record->DataSize == 0) continue;
    const uint64_t End = uint64_t{Record->DataOffset} + Record->DataSize;
    // A block joins the current run only if it lies below it with a gap of at most 3 bytes. With
    // RunStart at 60000, a block ending at 59998 joins and one ending at 59996 starts a new run.
    // End > RunStart must be tested first, because the unsigned subtraction after it would wrap.
    if (Traffic.Runs.empty() || End > RunStart || RunStart - End > 3) {
      Traffic.Runs.push_back(End - Record->DataOffset);
    } else {
      // Adds the gap together with the block: a 9000-byte block at offset 50998 below a run
      // starting at 60000 lengthens it by 9002.
      Traffic.Runs.back() += RunStart - Record->DataOffset;
    }
    RunStart = Record->DataOffset;
    // Asks the store's own placement function where the block goes, so the plan follows the same
    // rule as the driver instead of a second copy of it.
    CriticalPlacement Placement = {};
    (void)PlaceCriticalData(Bottom, Record->DataSize, 0, &Placement);
    DataEnd = std::max<uint64_t>(DataEnd, Placement.Offset + uint64_t{Record->DataSize});
    Bottom = Placement.Offset;
  }
  // The data area as written runs from its bottom to the end of its highest block.
  if (!Traffic.Runs.empty()) Traffic.DataArea = DataEnd - static_cast<uint64_t>(Bottom);
  Traffic.File = std::min<uint64_t>(File.size(), StoreSize);
  // The single write has to reach the end of the old file, of the records and of the moved data,
  // whichever lies furthest out.
  Traffic.Whole = std::max<uint64_t>({Traffic.File, Traffic.Records, DataEnd});
  return Traffic;
}

// Builds each class from its name, transport, a text of the design's traffic, and then the
// Prepare, Run and Minimum functions, with the expected status last where it is not the default.
// The classes outlive this function, so their lambdas must capture its locals by value; a captured
// reference would dangle. Names repeat across transports, so only name and transport together
// identify a class.
std::vector<OperationClass> BuildCatalogue() {
  const uint64_t LastSmall = kSmallStore - 1;
  const uint64_t SmallLength = RecordLength(sim::GeneralVariableName(LastSmall));
  const uint64_t SetupLength = RecordLength(Setup().Name);
  std::vector<OperationClass> Catalogue;
  auto Add = [&](OperationClass Class) { Catalogue.push_back(std::move(Class)); };

  // --- Reads and walks ---------------------------------------------------------------------------
  Add({"size query (too small), 253 records", Transport::None, "none: the record holds the size",
       [](MeasuredMachine& M) { return M.AddGeneralVariables(0, kFullStore, kSmallData); },
       [](MeasuredMachine& M) { return ReadGeneral(M, kFullStore - 1, 0); },
       [](MeasuredMachine&) { return DesignMinimum{}; }, EFI_BUFFER_TOO_SMALL});
  Add({"GetVariable 256 B, general store", Transport::Mailbox, "read n",
       [](MeasuredMachine& M) { return M.AddGeneralVariables(0, kSmallStore, kSmallData); },
       [](MeasuredMachine& M) { return ReadGeneral(M, kSmallStore - 1, kSmallData); },
       [](MeasuredMachine&) { return Sequence(Transport::Mailbox).Read(kSmallData).Done(); }});
  Add({"GetVariable 256 B, critical store", Transport::Mailbox, "read n",
       [](MeasuredMachine& M) { return SetSetup(M, kSmallData); },
       [](MeasuredMachine& M) {
         std::vector<uint8_t> Buffer(kSmallData);
         uint64_t Size = Buffer.size();
         return M.Get(Setup().Name, Setup().Guid, &Size, Buffer.data());
       },
       [](MeasuredMachine&) { return Sequence(Transport::Mailbox).Read(kSmallData).Done(); }});
  Add({"GetVariable 256 B, general store", Transport::Signed, "read n in 468-byte chunks",
       [](MeasuredMachine& M) { return SignedAfter(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
       [](MeasuredMachine& M) { return ReadGeneral(M, kSmallStore - 1, kSmallData); },
       [](MeasuredMachine&) { return Sequence(Transport::Signed).Read(kSmallData).Done(); }});
  // 5000 bytes in chunks of 468 make 11 exchanges, while the 256-byte read above fits in one.
  Add({"GetVariable 5000 B, general store", Transport::Signed, "read n in 468-byte chunks",
       [](MeasuredMachine& M) { return SignedAfter(M, M.AddGeneralVariables(0, kSmallStore, kLargeData)); },
       [](MeasuredMachine& M) { return ReadGeneral(M, kSmallStore - 1, kLargeData); },
       [](MeasuredMachine&) { return Sequence(Transport::Signed).Read(kLargeData).Done(); }});
  Add({"enumeration, 253 variables", Transport::None, "none: names come from the store cache",
       [](MeasuredMachine& M) { return M.AddGeneralVariables(0, kFullStore, kSmallData); },
       [](MeasuredMachine& M) { return M.EnumerateAll(); }, [](MeasuredMachine&) { return DesignMinimum{}; }});
  Add({"QueryStorageUsage, 253 variables", Transport::None, "none: sizes come from the store cache",
       [](MeasuredMachine& M) { return M.AddGeneralVariables(0, kFullStore, kSmallData); },
       [](MeasuredMachine& M) { return M.QueryStorageUsage(); }, [](MeasuredMachine&) { return DesignMinimum{}; }});

  // --- Writes, per transport ---------------------------------------------------------------------
  for (Transport Path : {Transport::Mailbox, Transport::Signed, Transport::Deferred}) {
    const bool Defer = Path == Transport::Deferred;
    // Brings the filled machine into the state in which a write takes this Path. Filled is
    // computed before the call, so filling uses the mailbox for all three transports.
    auto Prepared = [Path](MeasuredMachine& M, EFI_STATUS Filled) {
      if (Path == Transport::Mailbox) return Filled;
      if (Path == Transport::Signed) return SignedAfter(M, Filled);
      return DeferredAfter(M, Filled);
    };
    Add({"add, general store, span within 1976", Path, "data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) { return Prepared(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
         [=](MeasuredMachine& M) { return SetGeneral(M, kSmallStore, kSmallData, Defer); },
         [=](MeasuredMachine&) {
           // Indices 0 to 15 are filled, so kSmallStore as an index names the seventeenth
           // variable, whose record is appended behind the others.
           const uint64_t Length = RecordLength(sim::GeneralVariableName(kSmallStore));
           return Sequence(Path).Write(kSmallData).WriteBack(GeneralRecordOffset(kSmallStore), Length).Done();
         }});
    Add({"add, general store, span over 1976", Path, "data n; record L; header 40",
         [=](MeasuredMachine& M) { return Prepared(M, M.AddGeneralVariables(0, kWideStore - 1, kSmallData)); },
         [=](MeasuredMachine& M) { return SetGeneral(M, kWideStore - 1, kSmallData, Defer); },
         [=](MeasuredMachine&) {
           // A record is at least 68 bytes long, so 64 of them and the header reach at least 4392
           // bytes. WriteBack therefore splits, and the add needs three writes: data, record and
           // header.
           const uint64_t Length = RecordLength(sim::GeneralVariableName(kWideStore - 1));
           return Sequence(Path).Write(kSmallData).WriteBack(GeneralRecordOffset(kWideStore - 1), Length).Done();
         }});
    Add({"update 256 B in place, general store", Path, "data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) { return Prepared(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
         [=](MeasuredMachine& M) { return SetGeneral(M, LastSmall, kSmallData, Defer); },
         [=](MeasuredMachine&) { return Sequence(Path).Write(kSmallData).WriteBack(GeneralRecordOffset(LastSmall), SmallLength).Done(); }});
    Add({"update 5000 B in place, general store", Path, "data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) { return Prepared(M, M.AddGeneralVariables(0, kSmallStore, kLargeData)); },
         [=](MeasuredMachine& M) { return SetGeneral(M, LastSmall, kLargeData, Defer); },
         [=](MeasuredMachine&) { return Sequence(Path).Write(kLargeData).WriteBack(GeneralRecordOffset(LastSmall), SmallLength).Done(); }});
    Add({"delete, general store", Path, "image bytes 0 .. record offset + H - 1; empty data file",
         [=](MeasuredMachine& M) { return Prepared(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
         [=](MeasuredMachine& M) {
           return M.Delete(sim::GeneralVariableName(LastSmall), sim::kMeasuredVendorGuid, Defer);
         },
         [=](MeasuredMachine&) {
           // A delete changes only the record's header, so the written span stops there and leaves
           // out the name. The Write(0) that empties the data file moves no bytes but still costs
           // one message.
           return Sequence(Path).WriteBack(GeneralRecordOffset(LastSmall), kRecordHeader).Write(0).Done();
         }});
    Add({"bring back, general store", Path, "data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) {
           EFI_STATUS Filled = M.AddGeneralVariables(0, kSmallStore, kSmallData);
           // The delete belongs to the preparation and goes out before End of DXE, without Defer,
           // even for the signed and deferred classes. The measured write then reuses the old
           // record's place, which is why its minimum equals that of an update in place.
           if (!EFI_ERROR(Filled)) Filled = M.Delete(sim::GeneralVariableName(LastSmall), sim::kMeasuredVendorGuid);
           return Prepared(M, Filled);
         },
         [=](MeasuredMachine& M) { return SetGeneral(M, LastSmall, kSmallData, Defer); },
         [=](MeasuredMachine&) { return Sequence(Path).Write(kSmallData).WriteBack(GeneralRecordOffset(LastSmall), SmallLength).Done(); }});
    Add({"update 256 B in place, critical store", Path, "data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) { return Prepared(M, SetSetup(M, kSmallData)); },
         [=](MeasuredMachine& M) {
           // The seed differs from the one in SetSetup, so the update changes every byte of the
           // stored data.
           const std::vector<uint8_t> Data = Bytes(kSmallData, 0x31);
           return M.Set(Setup().Name, Setup().Guid, Data.data(), Data.size(), Defer);
         },
         [=](MeasuredMachine&) { return Sequence(Path).Write(kSmallData).WriteBack(kStoreHeader, SetupLength).Done(); }});
    // Costs a single write, unlike the general store's delete: the store header is not rewritten,
    // and there is no separate data file to empty.
    Add({"delete, critical store", Path, "record header H",
         [=](MeasuredMachine& M) { return Prepared(M, SetSetup(M, kSmallData)); },
         [=](MeasuredMachine& M) { return M.Delete(Setup().Name, Setup().Guid, Defer); },
         [=](MeasuredMachine&) { return Sequence(Path).Write(kRecordHeader).Done(); }});
  }
  // --- Critical size change: delete, compact the store file, append ---------------------------
  for (Transport Path : {Transport::Mailbox, Transport::Signed}) {
    // MeasureReclaims picks these classes by the start of their name, so a new name must keep the
    // words "size change with reclaim" in front.
    Add({"size change with reclaim, critical store 97 % full", Path,
         "record header H; file size; read the file whole where one read carries it, else its header and records "
         "and its live data; write the image whole where one write carries it, else its data area and its "
         "records; data n; image bytes 0 .. span-1",
         [=](MeasuredMachine& M) {
           const EFI_STATUS Filled = FillCriticalStore(M);
           return Path == Transport::Signed ? SignedAfter(M, Filled) : Filled;
         },
         [](MeasuredMachine& M) { return SetSetup(M, kCriticalData + 4); },
         [=](MeasuredMachine& M) {
           const ReclaimTraffic Reclaim = PlannedReclaim(M, Setup().Name);
           Sequence Minimum(Path);
           Minimum.Write(kRecordHeader).GetSize();
           // A file that one read carries is read whole, its data with it; an image that one write
           // carries is written whole.
           const bool Mailbox = Path == Transport::Mailbox;
           // Over the mailbox a file of 65535 bytes is still read whole and one of 65536 is not;
           // on the signed path the limit is 468 bytes.
           if (Reclaim.File <= (Mailbox ? kDirectReadLimit : kChunkRead)) {
             Minimum.Read(Reclaim.File);
           } else {
             Minimum.Read(Reclaim.Records);
             // Each run is rounded up to whole messages on its own: two runs of 500 bytes take 2 +
             // 2 signed exchanges, while one run of 1000 takes 3. This is why PlannedReclaim has
             // to join neighbouring blocks exactly as the design does.
             for (const uint64_t Run : Reclaim.Runs) Minimum.Read(Run);
           }
           // One mailbox write carries a byte more than one read can ask for, so a full 64 KiB
           // image still goes out in one piece.
           if (Reclaim.Whole <= (Mailbox ? kDirectReadLimit + 1 : kChunkWrite)) {
             Minimum.Write(Reclaim.Whole);
           } else {
             Minimum.Write(Reclaim.DataArea).Write(Reclaim.Records);
           }
           // The append after the reclaim: 9004 data bytes take one mailbox exchange or five
           // signed ones, followed by the header and the new record behind the six kept ones.
           return Minimum
               .Write(kCriticalData + 4)
               .WriteBack(CriticalRecordOffsetAfterOthers(), SetupLength)
               .Done();
         }});
  }

  // --- The periodic flush of two queued messages ---------------------------------------------------
  Add({"periodic flush of one deferred update (2 messages)", Transport::Signed, "each queued message once",
       [](MeasuredMachine& M) {
         // The update is queued here, in the preparation, so the measured run contains only the
         // sending of its messages.
         RETURN_IF_ERROR(DeferredAfter(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)));
         return SetGeneral(M, kSmallStore - 1, kSmallData, true, true);
       },
       [](MeasuredMachine& M) {
         M.RunFlush();
         // The timer handler is gone once the flush has finished; one still registered means that
         // messages are left, and is reported as a timeout.
         return M.Path().Timer().HandlerCount() == 0 ? EFI_SUCCESS : EFI_TIMEOUT;
       },
       [=](MeasuredMachine&) {
         // Priced as signed although the update was deferred: sending the queued messages costs
         // real exchanges and writes the file bytes now.
         return Sequence(Transport::Signed).Write(kSmallData).WriteBack(GeneralRecordOffset(LastSmall), SmallLength).Done();
       }});
  return Catalogue;
}

// Operations whose coprocessor never answers: the mailbox gives no response to anything, or the
// signed endpoint carries out the first message and its reply never comes. Each ends with an error
// after its wait; there is no design minimum to hold them to.
std::vector<OperationClass> BuildSilentCases() {
  const uint64_t LastSmall = kSmallStore - 1;
  std::vector<OperationClass> Cases;
  for (Transport Path : {Transport::Mailbox, Transport::Signed}) {
    // Silences the coprocessor only after the fill, which needs its answers. On the signed path
    // End of DXE also comes first, so that the dropped reply is the one to the measured operation.
    auto Silenced = [Path](MeasuredMachine& M, EFI_STATUS Filled) {
      RETURN_IF_ERROR(Path == Transport::Signed ? SignedAfter(M, Filled) : Filled);
      if (Path == Transport::Signed) {
        M.Path().Coprocessor().DropReplyNumber(1);
      } else {
        M.Machine().Coprocessor().SetNoAnswer(true);
      }
      return EFI_SUCCESS;
    };
    // The empty minimum is a placeholder, so these cases must stay out of OperationCatalogue,
    // whose classes the exchange test compares with their minimum.
    Cases.push_back({"GetVariable 256 B, general store, coprocessor never answers", Path, "read n",
                     [=](MeasuredMachine& M) { return Silenced(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
                     [=](MeasuredMachine& M) { return ReadGeneral(M, LastSmall, kSmallData); },
                     [](MeasuredMachine&) { return DesignMinimum{}; }});
    Cases.push_back({"update 256 B in place, general store, coprocessor never answers", Path,
                     "data n; image bytes 0 .. span-1",
                     [=](MeasuredMachine& M) { return Silenced(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)); },
                     [=](MeasuredMachine& M) { return SetGeneral(M, LastSmall, kSmallData); },
                     [](MeasuredMachine&) { return DesignMinimum{}; }});
  }
  Cases.push_back({"periodic flush of one deferred update, coprocessor never answers", Transport::Signed,
                   "each queued message once",
                   [](MeasuredMachine& M) {
                     RETURN_IF_ERROR(DeferredAfter(M, M.AddGeneralVariables(0, kSmallStore, kSmallData)));
                     RETURN_IF_ERROR(SetGeneral(M, kSmallStore - 1, kSmallData, true, true));
                     // Set after the update is queued, so the first message of the flush is the
                     // one that loses its reply.
                     M.Path().Coprocessor().DropReplyNumber(1);
                     return EFI_SUCCESS;
                   },
                   [](MeasuredMachine& M) {
                     M.RunFlush();
                     return M.Path().Timer().HandlerCount() == 0 ? EFI_SUCCESS : EFI_TIMEOUT;
                   },
                   [](MeasuredMachine&) { return DesignMinimum{}; }});
  return Cases;
}

// The critical size change with reclaim after End of DXE, where the SMI budget holds: at a peer that
// answers in 1 ms, in 100 ms and just inside the signed path's 50 s reply bound on the default store,
// and at 1 ms on stores of 1 MiB and 8 MiB. A read of one message after End of DXE first teaches the
// driver the peer's latency (with the slowest peer it runs out of the budget instead).
std::vector<OperationClass> BuildBudgetCases() {
  // Nanoseconds in a millisecond. The 64-bit type matters: 49900 * kMs is 49.9 billion, more than
  // 32 bits hold.
  constexpr uint64_t kMs = 1000000;
  struct Peer {
    const char* Name;
    uint64_t LatencyNs;
    uint32_t StoreSize;
  };
  const Peer Peers[] = {
      {"64 KiB critical store, coprocessor answers in 1 ms", kMs, 64u << 10},
      {"64 KiB critical store, coprocessor answers in 100 ms", 100 * kMs, 64u << 10},
      {"64 KiB critical store, coprocessor answers in 49.9 s (just inside the reply bound)", 49900 * kMs, 64u << 10},
      {"1 MiB critical store, coprocessor answers in 1 ms", kMs, 1u << 20},
      {"8 MiB critical store, coprocessor answers in 1 ms", kMs, 8u << 20},
  };
  std::vector<OperationClass> Cases;
  for (const Peer& P : Peers) {
    OperationClass Case{std::string("size change with reclaim after End of DXE, ") + P.Name, Transport::Signed,
                        "as the size change above, or refused within the budget",
                        [](MeasuredMachine& M) {
                          RETURN_IF_ERROR(FillCriticalStore(M));
                          // The single general variable exists only to be read below; the critical
                          // store is filled before it, while the mailbox is still in use.
                          RETURN_IF_ERROR(SignedAfter(M, M.AddGeneralVariables(0, 1, kSmallData)));
                          (VOID)ReadGeneral(M, 0, kSmallData);
                          // The result of the read is ignored on purpose: against the slowest peer
                          // it fails, and that must not count as a failed preparation.
                          return EFI_SUCCESS;
                        },
                        [](MeasuredMachine& M) { return SetSetup(M, kCriticalData + 4); },
                        [](MeasuredMachine&) { return DesignMinimum{}; }};
    // MeasureWorstSmi takes the latency and the store size from the case, so each row runs on a
    // machine with its own settings.
    Case.LatencyNs = P.LatencyNs;
    Case.CriticalStoreSize = P.StoreSize;
    Case.HeldToBudget = true;
    Cases.push_back(std::move(Case));
  }
  return Cases;
}

const std::vector<OperationClass>& SilentCoprocessorCases() {
  static const std::vector<OperationClass> kCases = BuildSilentCases();
  return kCases;
}

}  // namespace

// The result becomes part of test case names and of callgrind dump labels, so changing a string
// renames both.
const char* TransportName(Transport Path) {
  switch (Path) {
    case Transport::None:
      return "none";
    case Transport::Mailbox:
      return "mailbox";
    case Transport::Signed:
      return "signed";
    case Transport::Deferred:
      return "deferred";
  }
  return "?";
}

// Built on the first call and kept for the whole run, so references and indices into it stay
// valid. The exchange test already needs its size while test cases are being registered, before
// any test runs.
const std::vector<OperationClass>& OperationCatalogue() {
  static const std::vector<OperationClass> kCatalogue = BuildCatalogue();
  return kCatalogue;
}

// Runs one class on a fresh machine: start, prepare, compute the minimum, then measure the run
// alone. When starting or preparing fails, it returns early with PrepareStatus set, and the other
// results mean nothing; callers must check that status first.
ClassMeasurement MeasureClass(const OperationClass& Class, const sim::MeasuredMachineSettings& Settings,
                              bool WatchSmis) {
  ClassMeasurement Result;
  MeasuredMachine Machine(Settings);
  Result.PrepareStatus = Machine.StartStatus();
  if (EFI_ERROR(Result.PrepareStatus)) return Result;
  Result.PrepareStatus = Class.Prepare(Machine);
  if (EFI_ERROR(Result.PrepareStatus)) return Result;
  // Has to come before Run, since the reclaim's minimum is derived from the critical file that the
  // run rewrites.
  Result.Minimum = Class.Minimum(Machine);
  const size_t PoolBefore = Machine.Machine().Platform().PoolBytesInUse();
  Machine.WatchSmis(WatchSmis);
  Machine.Meter().Start();
  Result.Status = Class.Run(Machine);
  Result.Cost = Machine.Meter().Stop();
  Result.Smis = Machine.Smis();
  // Both sides are made signed before subtracting, so a run that frees more than it allocates
  // gives a negative change instead of a huge unsigned one.
  Result.PoolBytesChange =
      static_cast<int64_t>(Machine.Machine().Platform().PoolBytesInUse()) - static_cast<int64_t>(PoolBefore);
  return Result;
}

std::vector<ReclaimMeasurement> MeasureReclaims() {
  std::vector<ReclaimMeasurement> Rows;
  for (const OperationClass& Class : OperationCatalogue()) {
    // Tests for a prefix. It matches the mailbox and the signed class, so the result holds one row
    // per store size for each of them.
    if (Class.Name.rfind("size change with reclaim", 0) != 0) continue;
    for (const uint32_t Size : kReclaimStoreSizes) {
      sim::MeasuredMachineSettings Settings;
      Settings.CoprocessorLatencyNs = kPageLatencyNs;
      Settings.CriticalStoreSize = Size;
      Rows.push_back({Size, Class.Path, MeasureClass(Class, Settings)});
    }
  }
  return Rows;
}

ClassMeasurement MeasureClass(const OperationClass& Class, uint64_t LatencyNs) {
  sim::MeasuredMachineSettings Settings;
  Settings.CoprocessorLatencyNs = LatencyNs;
  return MeasureClass(Class, Settings);
}

// Extends a copy of the catalogue by the silent and the budget cases. The catalogue itself stays
// unchanged, so its other users do not see cases without a real minimum.
const std::vector<OperationClass>& WorstSmiCases() {
  static const std::vector<OperationClass> kCases = [] {
    std::vector<OperationClass> Cases = OperationCatalogue();
    for (const OperationClass& Silent : SilentCoprocessorCases()) Cases.push_back(Silent);
    for (const OperationClass& Budget : BuildBudgetCases()) Cases.push_back(Budget);
    return Cases;
  }();
  return kCases;
}

// Repeats the case on a fresh machine each time and reports the longest SMI: its virtual time, and
// the median of its CPU time, which varies between runs on the host.
WorstSmiMeasurement MeasureWorstSmi(const OperationClass& Case, unsigned Repetitions) {
  sim::MeasuredMachineSettings Settings;
  // A latency of 0 in the case means that it sets none and takes the page's.
  Settings.CoprocessorLatencyNs = Case.LatencyNs != 0 ? Case.LatencyNs : kPageLatencyNs;
  Settings.CriticalStoreSize = Case.CriticalStoreSize;
  Settings.BlockingReceiveWaitNs = kSilentWaitCapNs;
  WorstSmiMeasurement Result;
  std::vector<uint64_t> CpuNs;
  for (unsigned Run = 0; Run < Repetitions; ++Run) {
    const ClassMeasurement Measured = MeasureClass(Case, Settings, true);
    // A failed preparation takes precedence, because the run's own status was then never set. The
    // value of the last repetition is the one kept.
    Result.Status = EFI_ERROR(Measured.PrepareStatus) ? Measured.PrepareStatus : Measured.Status;
    Result.Smis = Measured.Smis.Smis;
    Result.Worst.VirtualNs = Measured.Smis.Worst.VirtualNs;  // virtual time repeats exactly
    CpuNs.push_back(Measured.Smis.Worst.CpuNs);
  }
  std::sort(CpuNs.begin(), CpuNs.end());
  // The middle of the sorted times: the second of three, the upper middle one for an even count,
  // and 0 when nothing was run.
  Result.Worst.CpuNs = CpuNs.empty() ? 0 : CpuNs[CpuNs.size() / 2];
  // Marks a time that reached the limit on blocking waits set above, since the wait may have been
  // cut off there.
  Result.Capped = Result.Worst.VirtualNs >= kSilentWaitCapNs;
  return Result;
}

}  // namespace perf
