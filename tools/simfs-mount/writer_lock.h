// The locks that keep one writer per image and let readers see only whole
// operations: byte 0 "the writer", byte 1 "an operation is running", and
// byte 16777216 + pid naming the writer's process. Open-file-description locks
// on the image itself, held through one descriptor for the life of the mount.
#pragma once

#include <string>

class WriterLock {
public:
    WriterLock() = default;
    ~WriterLock();
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

    // Opens the image; false with the reason when it cannot be opened.
    bool open(const std::string &path, bool writing, std::string &why);
    // Takes byte 0; false with the writer's pid (0 when unknown) when another holds it.
    bool take_writer(int &holder);
    // True when path still names the file that was opened: an image replaced
    // by a rename in the meantime is not the one locked.
    bool still_named_by(const std::string &path) const;
    // Takes the byte that names this process; called again after a fork.
    void name_process();

    // Byte 1 around one whole change (write lock) or one read (read lock).
    void begin_operation();
    void begin_read();
    void end();

private:
    bool set(short type, long start, bool wait);
    int fd_ = -1;
    long pid_byte_ = -1;
};
