#pragma once

#include <sys/types.h>

// What this process holds of each file it has open through the host layer, one record per file
// (device and inode), whatever name it was opened by: its openings with their share mode, and the
// descriptor through which it holds the archive's writer lock (writer_lock.h). The system's locks are
// per open file description, while the share modes are the process's: so the record decides between the
// process's own openings, and the system's share lock (flock) changes only when the first opening comes
// and the last one goes. It is taken on the writer lock's descriptor while the process holds that, on a
// descriptor of the record's own otherwise, and stays where it was taken until the last opening ends.
// An opening without sharing is refused beside any other, and a shared one beside one without sharing,
// in this process or another, with or without the writer lock. Any thread; every change of a record and
// of the system's locks under it happens under one mutex.

// Admits the opening at Handle (just opened, not yet handed out) with its share mode. False with the
// errno in Error (EWOULDBLOCK when the file is held in a mode that refuses it, here or elsewhere).
bool HostAdmitOpening(int Handle, bool Exclusive, int &Error);
// Ends an opening HostAdmitOpening admitted, before its handle is closed; the last one lets the share
// lock go. A handle that was never admitted is left alone.
void HostEndOpening(int Handle);

// Locks the first byte of the file open at Handle, in the kind given (F_WRLCK for the writer, F_RDLCK for
// a reader), without waiting. False with the errno in Error (EAGAIN or EACCES when another open file
// description holds a lock that conflicts).
bool HostLockFirstByte(int Handle, short Type, int &Error);
// Notes that this process holds the writer lock of the file open at Handle through it (its first byte
// locked for writing); Handle then belongs to the record.
void HostNoteWriterLock(int Handle);
// Lets go of the writer lock held through Handle: its byte's lock goes at once, and Handle is closed, or
// kept for the openings whose share lock it holds until the last of them ends.
void HostEndWriterLock(int Handle);
// Whether this process holds the writer lock of the file with this device and inode.
bool HostHoldsWriterLockOf(dev_t Device, ino_t Inode);
