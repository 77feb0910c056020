/*
 * Looks up and changes the model table. Records sit in a vector in the order they were added, and
 * a name map gives the index of each name's first record, so every lookup by name goes through
 * FindModel. The seat counts of a record change only by one per call, and only through ApplySeat
 * and ReleaseSeat.
 */
#include "store/read_license.h"

#include <cstdint>

int CReadLicense::GetModelName(int index, std::string& name) const {
    if (index >= 0 && index < GetModelCount()) {
        name = m_arrModel[index].strName;
    } else {
        name.clear();
    }
    return 0;
}

int CReadLicense::GetSeatCount(const std::string& name) const {
    const int index = FindModel(name);
    // A seat count written as negative in the file comes back negative here, because its bits are
    // read as signed: a stored 4294967295 gives -1.
    return index < 0 ? 0 : static_cast<int32_t>(m_arrModel[index].nSeatCount);
}

int CReadLicense::GetAvailable(const std::string& name) const {
    const int index = FindModel(name);
    return index < 0 ? 0 : static_cast<int32_t>(m_arrModel[index].nAvailable);
}

int CReadLicense::FindModel(const std::string& name) const {
    const auto found = m_index.find(name);
    return found == m_index.end() ? -1 : found->second;
}

int CReadLicense::AddModel(const _Model& model) {
    const int index = GetModelCount();
    m_arrModel.push_back(model);
    m_index.emplace(model.strName, index);  // a repeated name keeps its first record
    return index;
}

int CReadLicense::ApplySeat(const std::string& name) {
    const int index = FindModel(name);
    if (index < 0) {
        return -1;
    }
    _Model& model = m_arrModel[index];
    // Signed reading on purpose: a free count above 2^31-1 comes from a negative seat count
    // in the file and must never hand out seats.
    if (static_cast<int32_t>(model.nAvailable) < 1) {
        return -1;
    }
    --model.nAvailable;
    return 1;
}

int CReadLicense::ReleaseSeat(const std::string& name) {
    const int index = FindModel(name);
    if (index < 0) {
        return -1;
    }
    _Model& model = m_arrModel[index];
    // Giving back is refused once the free count has reached the stated seat count: with 5 seats
    // and 5 free, 6 > 5 refuses, so a release without a take changes nothing.
    if (static_cast<uint32_t>(model.nAvailable + 1) > model.nSeatCount) {
        return -1;
    }
    ++model.nAvailable;
    return 1;
}
