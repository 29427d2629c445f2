/// Counts the lines of a text that hold anything but blanks.
pub fn count_rows(text: &str) -> usize {
    text.lines().filter(|line| !line.trim().is_empty()).count()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn blank_lines_are_no_rows() {
        assert_eq!(count_rows("a\n\nb\n"), 2);
    }
}
