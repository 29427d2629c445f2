use std::io::Read;

fn main() {
    let mut text = String::new();
    std::io::stdin().read_to_string(&mut text).expect("stdin");
    // TODO: take file names as arguments
    println!("{}", rowcount::count_rows(&text));
}
