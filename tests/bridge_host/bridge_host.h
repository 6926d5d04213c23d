// SPDX-License-Identifier: BSD-2-Clause-Patent
/* The bridge's entry points as the host tests call them, and the controls of the host's EDK II
   services (host_libraries.c). Plain C types, so that C++ tests can include this beside the
   driver's own headers; the bridge's declarations are in its Bridge.h. */
#ifndef COPROCVAR_BRIDGE_HOST_H_
#define COPROCVAR_BRIDGE_HOST_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRIDGE_HOST_EFIAPI __attribute__((ms_abi))

/* Bridge.h */
uint64_t BridgeInitialize(void *Service);
uint64_t BRIDGE_HOST_EFIAPI BridgeSmiHandler(void *DispatchHandle, const void *Context, void *CommBuffer,
                                             uint64_t *CommBufferSize);
void BridgeEndOfDxe(void);

typedef struct {
  uint64_t(BRIDGE_HOST_EFIAPI *SmmGetVariable)(uint16_t *Name, void *Guid, uint32_t *Attributes, uint64_t *DataSize,
                                              void *Data);
  uint64_t(BRIDGE_HOST_EFIAPI *SmmGetNextVariableName)(uint64_t *NameSize, uint16_t *Name, void *Guid);
  uint64_t(BRIDGE_HOST_EFIAPI *SmmSetVariable)(uint16_t *Name, void *Guid, uint32_t Attributes, uint64_t DataSize,
                                              void *Data);
  uint64_t(BRIDGE_HOST_EFIAPI *SmmQueryVariableInfo)(uint32_t Attributes, uint64_t *Maximum, uint64_t *Remaining,
                                                    uint64_t *MaximumVariableSize);
} BridgeHostSmmVariable;
extern BridgeHostSmmVariable gBridgeSmmVariable;

/* host_libraries.c */
void HostFailAllocationsAfter(long Count); /* -1: never fail */
long HostPoolBlocks(void);
void HostSetSmram(const void *Base, uint64_t Size);
void HostVarCheckReset(void);
void HostVarCheckRefuse(const uint16_t *Name, uint64_t Status);
int HostVarCheckEndOfDxeCalls(void);
int HostPolicyLocks(void);

/* host_auth_variable_lib.c */
void HostAuthReset(int Unavailable); /* Unavailable: the library cannot start, as AuthVariableLibNull */
int HostAuthCalls(void);             /* the writes the library was asked to decide */
/* The bridge's callbacks as the library calls them: FindVariable (Next 0) or FindNextVariable, which
   copy out the name, GUID, attributes, data and time stamp (an EFI_TIME) found; GetScratchBuffer;
   and CheckRemainingSpaceForConsistency for two variables of the given data sizes. */
uint64_t HostAuthFind(const uint16_t *Name, const void *Guid, int Next, uint16_t *FoundName, void *FoundGuid,
                      uint32_t *Attributes, uint64_t *DataSize, uint8_t *Data, void *TimeStamp);
uint64_t HostAuthScratch(uint64_t *Size);
int HostAuthRoomFor(uint32_t Attributes, uint64_t FirstSize, uint64_t SecondSize);

#ifdef __cplusplus
}
#endif

#endif
