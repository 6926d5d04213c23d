# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's layers, one folder under src/ a layer, lowest first: a file may include its own layer
# and those below it (cmake/layer_check.cmake holds the code to this). LayerName_<folder> names a
# layer in messages and in the picture of README.md (cmake/layer_picture.cmake).
set(Layers platform transport store store_write front_end)
set(LayerName_platform "the platform")
set(LayerName_transport "the transport")
set(LayerName_store "the store")
set(LayerName_store_write "store writing")
set(LayerName_front_end "the front end")

# The road of one immediate write, SetVariable without deferral, as the picture shows it: each step
# the unit, the function of that unit that takes it on, and what it does there. The picture's
# script checks each function against its unit's .cpp and each unit against the includes of the
# steps before it, so that the road cannot leave the code behind.
set(WriteRoad
  "front_end/variable_service|SetVariable|checks the arguments and the front end's rules"
  "store/lookup|FindVariable|finds the variable's records in the store caches"
  "store_write/write_engine|WriteVariable|plans the change of the store cache"
  "store/lookup|SelectStore|chooses the store that keeps the variable"
  "store_write/reclaim|ReclaimCriticalStore|compacts the critical store when it is full"
  "store/cache_changes|AppendRecord|applies the plan to the cache, its header included"
  "transport/file_ops|WriteFile|persists the data, then the store header and the record"
  "transport/file_ops|DirectWriteFile|before End of DXE: through the transfer buffer"
  "transport/mailbox|MailboxSendReceive|as MailboxFileRequests over the mailbox registers"
  "transport/signed_messages|SignedWriteFile|after End of DXE: as signed FileMessages, each reply verified")
