# SPDX-License-Identifier: BSD-2-Clause-Patent
# Build-time choices of the driver image: where the platform puts what the mailbox reaches by fixed
# address, and how fast its event timer counts. The default image keeps the driver's own values
# (configuration space at 0xE0000000, the power-management timer at port 0x408, the event timer at
# 14.31818 MHz); the q35 image is for QEMU's q35 with OVMF. firmware/README.md lists them.
set(COPROCVAR_IMAGE_CHOICES_Q35
  COPROCVAR_PCI_EXPRESS_BASE=0xB0000000
  COPROCVAR_PM_TIMER_PORT=0x608
  COPROCVAR_HPET_HZ=100000000)
