#include "engine/encoder/SectorMatrices.h"

#include <algorithm>
#include <cstring>

#include "engine/encoder/EmbeddedResources.h"
#include "engine/model/SectorMatrixDesign.h"

namespace korvat
{

namespace
{

Matrix embeddedMatrix(EmbeddedResource resource, int rows, int cols)
{
    Matrix m(rows, cols);
    const std::span<const std::byte> bytes = embeddedResource(resource);
    std::memcpy(m.data, bytes.data(), std::min(bytes.size(), sizeof(float) * rows * cols));
    return m;
}

// Order 1 is one group, read as it is.
Matrix identityMatrix(int size)
{
    Matrix m(size, size);
    for (int i = 0; i < size; ++i)
        m.row(i)[i] = 1.0f;
    return m;
}

Matrix designedMatrix(int order)
{
    const SectorLayout layout = sectorLayout(order);
    const std::vector<double> values = designSectorMatrix(layout);
    const int cols = (order + 1) * (order + 1);
    Matrix m(static_cast<int64_t>(values.size() / cols), cols);
    std::copy(values.begin(), values.end(), m.data);
    return m;
}

} // namespace

// Every matrix is a function-local static, built from nothing but constant data, so a caller may
// come from any static initialiser; identity4x4, a global of another object, may not be built yet
// then, so order 1 has an identity of its own.
const Matrix& sectorMatrix(int order)
{
    static const Matrix empty;
    static const Matrix order1 = identityMatrix(4);
    static const Matrix order2 = designedMatrix(2);
    static const Matrix order3 = embeddedMatrix(EmbeddedResource::sectorMatrix3, 24, 16);
    static const Matrix order4 = embeddedMatrix(EmbeddedResource::sectorMatrix4, 24, 25);
    static const Matrix order5 = embeddedMatrix(EmbeddedResource::sectorMatrix5, 32, 36);
    switch (order)
    {
    case 1:
        return order1;
    case 2:
        return order2;
    case 3:
        return order3;
    case 4:
        return order4;
    case 5:
        return order5;
    default:
        return empty;
    }
}

} // namespace korvat
