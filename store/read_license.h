// The model store: the server host and port named by the model file and the table of models
// with their free seats. One instance serves the whole process; it is used from one thread.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/model.h"

// Reads the next line of `file` into `buffer` (kLineBufferSize bytes) without its line feed
// and ends it with a zero byte. A line longer than the buffer keeps its first 1023 bytes; the
// rest of it is skipped. Returns 0 when a line was read, 1 at the end of the file, -1 after a
// read error before any character of a new line or when `file` is null.
constexpr int kLineBufferSize = 1024;
int ReadLine(FILE* file, char* buffer);

class CReadLicense {
  public:
    CReadLicense() = default;
    virtual ~CReadLicense() = default;

    bool IsLoaded() const { return m_bLoaded != 0; }
    void SetLoaded(bool loaded) { m_bLoaded = loaded ? 1 : 0; }

    void GetServer(std::string& server) const { server = m_strServer; }
    void GetPort(int& port) const { port = m_nPort; }

    int GetModelCount() const { return static_cast<int>(m_arrModel.size()); }
    // Always 0; `name` is empty when `index` is outside the table.
    int GetModelName(int index, std::string& name) const;
    // The counts read as signed 32-bit numbers; 0 for a name that no record has.
    int GetSeatCount(const std::string& name) const;
    int GetAvailable(const std::string& name) const;
    // Index of the first record with this name, -1 when there is none.
    int FindModel(const std::string& name) const;
    // Appends a copy and returns its index. Callers keep names unique.
    int AddModel(const _Model& model);

    // Take or give back one seat: 1 done, -1 nothing changed.
    int ApplySeat(const std::string& name);
    int ReleaseSeat(const std::string& name);

    // The two scans of the model file; each starts at the file's beginning.
    // ReadServer: 0 found and stored, 1 no SERVER line, -1 no port after "ANY" (host stored),
    // no file or a read error.
    int ReadServer(FILE* file);
    void ReadModels(FILE* file);

  private:
    int m_bLoaded = 0;
    int m_nPort = 0;
    std::string m_strServer;
    std::vector<_Model> m_arrModel;
    // Name -> index of its first record, so lookups do not grow with the table.
    std::unordered_map<std::string, int> m_index;
};
