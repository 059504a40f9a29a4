/*
 * Tests Matrix as a row-major float block that owns its elements in a storage vector and addresses
 * them through a separate data pointer. One shared check, expectDescribesOwnStorage, pins down
 * that pairing: the shape, a storage size of rows times cols, and data pointing into that storage.
 * The tests run this check after construction, moves and copies, since each of these must re-aim
 * the pointer. The remaining tests cover row and view addressing, clear, and ArrayView::add over a
 * view smaller than the matrix it adds.
 */
#include <utility>

#include <gtest/gtest.h>

#include "engine/dsp/Matrix.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// A matrix whose data still aims at another block, such as a moved-from source keeping its old
// address, fails here; an empty matrix must hold a null data pointer.
void expectDescribesOwnStorage(const Matrix& m, int64_t rows, int64_t cols)
{
    EXPECT_EQ(m.rows, rows);
    EXPECT_EQ(m.cols, cols);
    ASSERT_EQ(m.storage.size(), static_cast<size_t>(rows * cols));
    if (rows * cols == 0)
        EXPECT_EQ(m.data, nullptr);
    else
        EXPECT_EQ(m.data, m.storage.data());
}

TEST(Matrix, ConstructsZeroFilledWithEveryShape)
{
    const struct
    {
        int rows, cols;
    } shapes[] = {{0, 0}, {0, 5}, {5, 0}, {1, 1}, {3, 7}, {84, 1024}};
    for (const auto& shape : shapes)
    {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols);
        Matrix m(shape.rows, shape.cols);
        expectDescribesOwnStorage(m, shape.rows, shape.cols);
        for (float v : m.storage)
            ASSERT_EQ(v, 0.0f);
        m.clear(); // must be harmless on an empty matrix
    }
}

TEST(Matrix, RowAndViewAddressRowMajorElements)
{
    Matrix m(3, 4);
    for (int64_t r = 0; r < 3; ++r)
        for (int64_t c = 0; c < 4; ++c)
            m.row(r)[c] = static_cast<float>(10 * r + c);
    const ArrayView<2> v = m.view();
    EXPECT_EQ(v.rows(), 3);
    EXPECT_EQ(v.cols(), 4);
    // Element k sits at row k / 4, column k % 4: for k = 7 that is row 1, column 3, which holds
    // 13.
    for (int64_t k = 0; k < 12; ++k)
        EXPECT_EQ(m.storage[static_cast<size_t>(k)], static_cast<float>(10 * (k / 4) + k % 4));
    EXPECT_EQ(v(2, 3), 23.0f);
    m.clear();
    for (float x : m.storage)
        EXPECT_EQ(x, 0.0f);
}

TEST(Matrix, MoveAssignmentTakesStorageAndEmptiesTheSource)
{
    Matrix source(2, 3);
    source.data[5] = 7.0f;
    const float* block = source.data;
    Matrix target(4, 4);
    target = std::move(source);
    expectDescribesOwnStorage(target, 2, 3);
    EXPECT_EQ(target.data, block) << "the block moves, it is not copied";
    EXPECT_EQ(target.data[5], 7.0f);
    // A moved-from matrix keeps no pointer into storage it no longer owns.
    expectDescribesOwnStorage(source, 0, 0);

    // Move construction must leave the source empty in the same way move assignment does.
    Matrix constructed(std::move(target));
    expectDescribesOwnStorage(constructed, 2, 3);
    EXPECT_EQ(constructed.data, block);
    expectDescribesOwnStorage(target, 0, 0);

    // The emptied matrix can be reused.
    target = Matrix(1, 2);
    expectDescribesOwnStorage(target, 1, 2);
}

TEST(Matrix, CopiesPointIntoTheirOwnStorage)
{
    Matrix original(2, 2);
    original.data[0] = 1.0f;
    Matrix copy(original);
    expectDescribesOwnStorage(copy, 2, 2);
    EXPECT_NE(copy.data, original.data);
    copy.data[0] = 2.0f;
    EXPECT_EQ(original.data[0], 1.0f);

    Matrix assigned;
    assigned = original;
    expectDescribesOwnStorage(assigned, 2, 2);
    EXPECT_EQ(assigned.data[0], 1.0f);
}

TEST(Matrix, ViewAddSumsTheViewsElementCount)
{
    // The view covers 2 x 3 elements of a 3 x 3 block; only those six change.
    Matrix target(3, 3);
    Matrix other(2, 4); // holds more than the view needs
    for (int k = 0; k < 9; ++k)
        target.data[k] = static_cast<float>(k);
    for (int k = 0; k < 8; ++k)
        other.data[k] = 100.0f * static_cast<float>(k + 1);
    // A 2 x 3 view over target's data covers elements 0 to 5, so element 2 becomes 2 + 300 = 302,
    // while elements 6 to 8 and other's last two values play no part.
    const ArrayView<2> firstTwoRows{{2, 3}, target.data};
    firstTwoRows.add(other);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(target.data[k],
                  k < 6 ? static_cast<float>(k) + 100.0f * (k + 1) : static_cast<float>(k));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
