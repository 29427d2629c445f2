#[test]
fn counts_rows() {
    assert_eq!(rowcount::count_rows("x\ny\n"), 2);
}
